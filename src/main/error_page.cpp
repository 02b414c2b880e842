/*
 * Puts load failures and web process ends into words and builds the HTML page shown in place of
 * the application. PageRecovery first asks whether a failure is reportable, then passes its reason
 * on to the page builder with the other texts. The functions share no state, and the builder sends
 * each text it is given through escape_html before it enters the markup.
 */
#include "main/error_page.h"

namespace orvel {

bool is_reportable_failure(LoadFailureKind kind) { return kind != LoadFailureKind::Cancelled; }

std::string load_failure_reason(LoadFailureKind kind) {
  switch (kind) {
    case LoadFailureKind::Offline:
      return "This computer is not connected to a network.";
    case LoadFailureKind::NameNotResolved:
      return "The server's name could not be found.";
    case LoadFailureKind::ConnectionRefused:
      return "The server refused the connection.";
    case LoadFailureKind::ConnectionReset:
      return "The connection to the server broke off.";
    case LoadFailureKind::TimedOut:
      return "The server did not answer in time.";
    case LoadFailureKind::Tls:
      return "The server's identity could not be verified, so Orvel did not connect to it.";
    case LoadFailureKind::Cancelled:
    // Named here rather than covered by a default, so that a compiler can warn when a new kind is
    // left out. Both take the general sentence below the switch.
    case LoadFailureKind::Other:
      break;
  }
  return "The connection to the server failed.";
}

std::string web_process_end_text(WebProcessEnd end) {
  switch (end) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::MemoryLimit:
      return "exceeded its memory limit";
    case WebProcessEnd::Other:
      break;
  }
  return "ended";
}

std::string escape_html(std::string_view text) {
  std::string out;
  // Only a lower bound, since replacements are longer than what they replace; the string grows
  // when needed.
  out.reserve(text.size());
  // One pass over the input means that the ampersand of a replacement is never escaped again.
  // "a<b" goes in as three characters and comes out as six. Bytes of multi-byte UTF-8 characters
  // match no case and pass unchanged.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string build_error_page(const ErrorPage& page) {
  // Escaped once for its three uses: title, heading and the retry line.
  const std::string name = escape_html(page.product_name);
  std::string html =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>" +
      name +
      "</title>\n"
      "<style>\n"
      "  html, body { margin: 0; height: 100%; background: #f4f4f1; color: #1d1d1b;\n"
      "               font: 20px/1.5 sans-serif; }\n"
      "  main { max-width: 40em; margin: 0 auto; padding: 96px 40px; }\n"
      "  h1 { font-size: 30px; margin: 0 0 24px; }\n"
      "  p { margin: 0 0 16px; }\n"
      "  button { font: inherit; padding: 8px 28px; margin-top: 16px; }\n"
      "</style>\n</head>\n<body>\n<main>\n"
      "<h1>" +
      name +
      "</h1>\n"
      "<p>The application at " +
      escape_html(page.origin) +
      " cannot be reached right now.</p>\n"
      "<p>" +
      escape_html(page.reason) + "</p>\n";
  // Left out after a crash loop, when nothing is retried without the user.
  if (page.retrying) {
    html += "<p>" + name + " keeps trying and shows the application as soon as it answers.</p>\n";
  }
  // Reloading a substitute page fetches the address it stands for.
  html += "<button type=\"button\" autofocus onclick=\"location.reload()\">" +
          escape_html(page.button) + "</button>\n</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace orvel
