/*
 * Fetches a URL with a blocking GET through libcurl, whose functions are reached through a table
 * of pointers filled once per process. http_get must see ensure_global_init succeed before
 * anything calls curl(). It then sets up a handle, points the callbacks at a Transfer on its stack
 * and runs the transfer. on_header works out which response in a redirect chain is final, on_body
 * stores only that one's bytes, and on_progress watches for a stop request. A callback that ends
 * the transfer leaves its reason in the Transfer, from which http_get picks a response or an error
 * text.
 */
#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "support/deferred_library.h"

namespace orvel {
namespace {

// libcurl is opened by the first transfer (see support/deferred_library.h).
struct CurlFunctions {
  // decltype does not evaluate its operand, so these members take their types from curl.h without
  // creating a link-time reference to libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic, like easy_getinfo: the compiler does not convert arguments through this pointer, so
  // each must already have the type the option expects, hence 1L and the curl_off_t cast in
  // http_get.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

Result<CurlFunctions> bind_curl() {
  auto loaded =
      load_functions<CurlFunctions>(ORVEL_CURL_SONAME, [](FunctionBinder& bind, CurlFunctions& f) {
        bind("curl_global_init", f.global_init);
        bind("curl_easy_strerror", f.easy_strerror);
        bind("curl_easy_init", f.easy_init);
        bind("curl_easy_cleanup", f.easy_cleanup);
        bind("curl_easy_setopt", f.easy_setopt);
        bind("curl_easy_perform", f.easy_perform);
        bind("curl_easy_getinfo", f.easy_getinfo);
        bind("curl_slist_append", f.slist_append);
        bind("curl_slist_free_all", f.slist_free_all);
      });
  // curl_global_init is not thread-safe and must run once before any handle exists; this runs
  // once per process, under the guard of the static in curl_library().
  if (loaded) {
    // Goes through `loaded`, not curl(): that would re-enter curl_library() while its static is
    // still being initialised.
    if (const CURLcode code = loaded->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return fail(std::string(loaded->easy_strerror(code)));
    }
  }
  return loaded;
}

// The static keeps a failure as well as a success, so after a failed load each later request gets
// the same error without another attempt.
const Result<CurlFunctions>& curl_library() {
  static const Result<CurlFunctions> functions = bind_curl();
  return functions;
}

// Only ever called once curl_library() has succeeded.
const CurlFunctions& curl() { return *curl_library(); }

// unique_ptr skips the deleter for a null handle, so curl() is reached here only when a handle
// exists, and thus the library is loaded.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Must succeed before the first curl() call, which dereferences the Result without checking it.
Result<void> ensure_global_init() {
  if (const auto& loaded = curl_library(); !loaded) {
    return fail("could not initialise the HTTP client: " + loaded.error().message);
  }
  return {};
}

// Why a callback ended the transfer. curl itself reports only a general code for a callback that
// gave up, so the reason has to be kept here.
enum class Abort { none, body_not_wanted, too_large, stopped };

// The state the callbacks share through their user pointer. It borrows the request and the handle,
// which both outlive the blocking easy_perform call.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  Abort abort = Abort::none;
  // Set once the final response's headers have ended; until then on_body throws away what it
  // receives.
  bool decided = false;
  bool saw_location = false;  // in the header block being read
  std::string location;       // the last Location header seen, trimmed
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  // The size test must come first, because std::equal with three iterators would read past the end
  // of a shorter text.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Whether the response whose headers just ended is the one the caller gets: not an interim
// (1xx) response and not a redirect that curl is about to follow.
bool is_final_response(long status, bool saw_location) {
  if (status >= 100 && status < 200) {
    return false;
  }
  // A 302 with a Location is an intermediate hop, but a 302 without one leaves nothing to follow
  // and is the final answer. 304 counts as final either way.
  if (status >= 300 && status < 400 && status != 304 && saw_location) {
    return false;
  }
  return true;
}

// curl passes one complete header line per call, without a terminating NUL. Returning n continues;
// returning anything else makes easy_perform fail with CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // Each response in the chain opens with a status line, so a Location from the previous hop does
  // not count towards this one.
  if (starts_with_nocase(line, "HTTP/")) {
    t->saw_location = false;
  } else if (starts_with_nocase(line, "location:")) {
    t->saw_location = true;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    t->location = std::string(value);
  }
  // Only the blank line that closes a header block goes on to the decision below, when both the
  // status and any Location are known.
  if (line != "\r\n" && line != "\n") {
    return n;
  }
  long status = 0;
  curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_final_response(status, t->saw_location)) {
    return n;
  }
  t->decided = true;
  t->response.status = status;
  // An empty want_body accepts every status.
  if (t->request->want_body && !t->request->want_body(status)) {
    t->abort = Abort::body_not_wanted;
    return 0;  // ends the transfer without reading any of the body
  }
  t->response.body_read = true;
  // Stays at or becomes -1 when the server declares no length; the body then grows as it arrives.
  // The upper bound keeps a huge declared length from reserving memory.
  curl_off_t length = -1;
  curl().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::uint64_t>(length) <= t->request->max_body_bytes) {
    t->response.body.reserve(static_cast<std::size_t>(length));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->decided) {
    // Bodies of redirect responses are skipped.
    return n;
  }
  // Checked before inserting, so the body never exceeds the limit, though it may equal it: with a
  // limit of 10 and 8 bytes held, 2 more fit and 3 abort. This also covers bodies sent without a
  // declared length.
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->abort = Abort::too_large;
    return 0;
  }
  t->response.body.insert(t->response.body.end(), data, data + n);
  return n;
}

// curl calls this during idle periods too, so a stop request is noticed even when no data arrives.
// A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->abort = Abort::stopped;
    return 1;
  }
  return 0;
}

// Uses MiB only for whole multiples, so the limit is never rounded: 4194304 gives "4 MiB", 1572864
// gives "1572864 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == url.npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

std::string_view HttpResponse::reason() const { return http_reason_phrase(status); }

Result<HttpResponse> http_get(const HttpRequest& request) {
  if (auto init = ensure_global_init(); !init) {
    return std::unexpected(init.error());
  }
  const std::string scheme = scheme_of(request.url);
  // Also refuses a URL without a scheme, for which curl would otherwise guess one.
  if (scheme != "http" && scheme != "https") {
    return fail("error sending request for url (" + request.url +
                "): only http and https URLs can be fetched");
  }
  EasyHandle easy(curl().easy_init());
  if (!easy) {
    return fail("could not create an HTTP transfer");
  }
  CURL* h = easy.get();
  Transfer t;
  t.request = &request;
  t.handle = h;

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // curl copies the line, so the local string may go. On failure it returns null and leaves the
    // existing list alone, which `headers` still owns and frees.
    curl_slist* appended = curl().slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      return fail("could not build the request headers");
    }
    if (!headers) {
      headers.reset(appended);  // the first item is the head of the list from then on
    }
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  // At least one second, because curl takes 0 as "no low-speed check" and as its own default for
  // the connection time-out.
  const long stall =
      static_cast<long>(std::max<std::chrono::seconds::rep>(1, request.stall_timeout.count()));
  curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for time-outs, which matters in a program with several threads.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https stays on https: a redirect to plain http would hand the
  // rest of the exchange to anyone on the path.
  const bool secure = scheme == "https";
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_peer ? 1L : 0L);
  // 2 makes curl require that the certificate matches the host name; 0 turns the check off.
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_host ? 2L : 0L);
  // A quiet period instead of an overall time-out: below 1 byte/s for the whole period fails.
  curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
  curl().easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // Lets curl refuse a body early from its declared length; on_body enforces the same limit on the
  // bytes that arrive.
  curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (!request.user_agent.empty()) {
    curl().easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default, and on_progress would not be called without this.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl().easy_perform(h);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied into the response before the handle is
  // cleaned up.
  curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.effective_url = effective != nullptr ? effective : request.url;

  // on_header stopped on purpose here, so curl's write error counts as success: the status is
  // already set and body_read is still false.
  if (code == CURLE_WRITE_ERROR && t.abort == Abort::body_not_wanted) {
    t.response.body.clear();
    return std::move(t.response);
  }
  if (code != CURLE_OK) {
    const std::string prefix = "error sending request for url (" + request.url + "): ";
    // The limit can be hit in on_body or in curl's own check of the declared length; both give the
    // same message.
    if (t.abort == Abort::too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(prefix + "the response body is larger than the limit of " +
                  size_text(request.max_body_bytes));
    }
    if (t.abort == Abort::stopped) {
      return fail(prefix + "the transfer was cancelled");
    }
    // Recognises a refused downgrade from the last Location seen, since curl's code alone does not
    // say which protocol was rejected.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && secure && scheme_of(t.location) == "http") {
      return fail(prefix + "the server redirected the https request to plain http (" + t.location +
                  "), which is refused");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return fail(prefix + "the transfer stalled: nothing arrived for " + std::to_string(stall) +
                  " seconds");
    }
    // The buffer starts zeroed, so an empty one means curl wrote no details and the code's general
    // text is used.
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl().easy_strerror(code);
    return fail(prefix + detail);
  }
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  // The move is explicit because a member of a local is not moved implicitly on return, and the
  // body would be copied.
  return std::move(t.response);
}

// Scans the table linearly, so the order of entries does not matter. The views refer to string
// literals and stay valid for the life of the program; an unlisted code such as 299 gives "".
std::string_view http_reason_phrase(long status) {
  struct Phrase {
    long status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.status == status) {
      return phrase.text;
    }
  }
  return "";
}

}  // namespace orvel
