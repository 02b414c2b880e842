#pragma once

namespace orvel {

// Which of the web engine's reports about a window's top-level loads are still current.
//
// The program asks the engine for loads (an address, a substitute page) on the main thread,
// while the engine's reports come from its own processes. Two of them can therefore concern a
// load that the program has already replaced:
// - a failure that was on its way when the program asked for a new load: acted on, it would
//   put an error page over the load that was just asked for;
// - a substitute page that was posted in answer to a failure and comes due after the program
//   asked for a new load: loaded, it would cancel that load.
// The engine takes requests in order and reports on the loads before a request before it
// begins that request: a load of an address begins when the engine asks whether it may go
// ahead, a substitute page when it starts (nothing is asked for those). A failure that arrives
// while a request has not begun belongs to an older load.
//
// Reloads are not counted: only the user asks for them, and a reload of a page with nothing
// to reload would never begin, leaving every later failure taken for an old one.
class TopLevelLoads {
 public:
  enum class Kind { Address, Substitute };

  // The program asks the engine for a top-level load; returns the serial of this request.
  unsigned request(Kind kind);

  // The engine asks whether a navigation may go ahead, whatever the answer.
  void policy_asked();
  // The engine started a top-level load.
  void started();
  // A top-level load committed. The wait ends here, so that a request the engine dropped
  // without beginning it cannot hold every later failure for an old one; at worst a failure
  // on its way counts as current, as it would without this bookkeeping.
  void committed();

  // A failure reported now belongs to a load that a later request replaces.
  bool failure_is_stale() const { return awaiting_policy_ + awaiting_start_ > 0; }

  // No request has been made since the one numbered `serial` (0: since none at all).
  bool is_latest(unsigned serial) const { return serial == serial_; }

  unsigned latest() const { return serial_; }

 private:
  unsigned serial_ = 0;
  unsigned awaiting_policy_ = 0;
  unsigned awaiting_start_ = 0;
};

}  // namespace orvel
