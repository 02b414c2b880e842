"""The notification server restarts while Orvel runs, in the real program: a server counts its
ids from 1 again, so only the server that gave an id speaks for Orvel's notification. When the
first server ends, the page's notifications hear close; the second server's ids for another
program's notifications, its clicks and its ends never reach Orvel or the page; an old tag
replaces nothing of the new server's; and a client that is not the server cannot click or end
Orvel's notifications by sending the server's signals itself."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fixtures"))
import orvel_harness as h  # noqa: E402
from harness.session_bus import (NotificationServer,  # noqa: E402
                                 send_foreign_notification_signals)
from test_notification_clicks import PAGE, Steps  # noqa: E402

BUS_NAME = "org.ostrelia.orvel"
APP_PATH = "/org/ostrelia/orvel"


class NotificationServerRestart(unittest.TestCase):
    def test_a_new_server_and_other_clients_do_not_speak_for_orvel(self):
        steps = Steps()
        routes = {"/": h.file_route(PAGE, "text/html; charset=utf-8"), "/next": steps.route}
        with h.desktop() as desk, h.HttpsServer(None, routes=routes) as server, \
                h.OrvelProcess(display=desk.display, echo=False,
                               env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
            first = desk.notifications

            def report(**match):
                return server.wait_for_report(
                    lambda r: all(r.get(k) == v for k, v in match.items()), timeout=60)

            def step(**s):
                return report(event="done", seq=steps.put(**s))

            def posted(notes, title):
                return notes.wait_for(lambda n: n["summary"] == title, timeout=30)

            def barrier(signals=()):
                # Whatever Orvel does on the signals sent before this is done when it returns.
                send_foreign_notification_signals(desk.bus.address, list(signals), BUS_NAME,
                                                  APP_PATH)

            report(event="ready", page="first")
            ours = {}
            for name, tag in (("n1", ""), ("n2", ""), ("n3", "thread")):
                step(do="notify", name=name, title=f"fixture: {name}", tag=tag)
                ours[name] = posted(first, f"fixture: {name}")["id"]
            self.assertEqual(sorted(ours.values()), [1, 2, 3])

            # Another client sends the server's signals with Orvel's ids, to everyone and to
            # Orvel alone: no click, no end, no window.
            barrier([("ActivationToken", "(us)", [ours["n1"], "forged-token"]),
                     ("ActionInvoked", "(us)", [ours["n1"], "default"]),
                     ("NotificationClosed", "(uu)", [ours["n2"], 2])])
            self.assertEqual(orvel.windows(only_visible=True), [])
            self.assertEqual(step(do="heard")["heard"], [])

            # The server ends without closing them: each of the page's notifications hears
            # close, as for a dismissal.
            first.stop()
            for name in ours:
                report(event="close", name=name)

            # A new server gives another program the same ids 1 to 3.
            with NotificationServer(bus_address=desk.bus.address) as second:
                theirs = []
                for i in range(1, 4):
                    out = desk.bus.call("org.freedesktop.Notifications",
                                        "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications.Notify", "other", "0", "",
                                        f"other {i}", "", "[]", "{}", "-1")
                    theirs.append(int(out.strip("(),").split()[-1]))
                self.assertEqual(theirs, [1, 2, 3])

                # The other program's notification is clicked and another one ends: not Orvel's.
                second.click(1, token="their-token")
                second.close(2, reason=2)
                barrier()
                self.assertEqual(orvel.windows(only_visible=True), [])

                # The page closes a notification the old server showed, and posts one with the
                # old tag: the new server is asked to withdraw nothing and to replace nothing.
                step(do="close", name="n2")
                step(do="notify", name="n4", title="fixture: n4", tag="thread")
                n4 = posted(second, "fixture: n4")
                self.assertEqual(n4["replaces_id"], 0)
                self.assertEqual(n4["id"], 4)
                self.assertEqual([e for e in second.events if e["event"] == "close_notification"],
                                 [])

                # The new server's click on Orvel's own notification works as ever.
                second.click(n4["id"], token="our-token")
                orvel.find_window(timeout=30, visible=True)
                report(event="click", name="n4", via="onclick")
                report(event="close", name="n4")
                self.assertEqual(step(do="heard")["heard"],
                                 ["n1:onclose", "n2:onclose", "n3:onclose", "n4:onclick",
                                  "n4:listener", "n4:onclose"])


if __name__ == "__main__":
    unittest.main()
