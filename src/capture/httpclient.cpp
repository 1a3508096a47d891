/*
 * Runs blocking HTTP requests through libcurl, with a fresh easy handle per request. http_get and
 * http_post both end in perform, which sends the shared headers, gathers the reply in a Transfer
 * on its own stack and turns a failed transfer or a status of 400 and above into an exception.
 * During the transfer curl calls back on_data, which fills the body, and on_progress, which
 * measures silence; both reach the same Transfer through the user pointer.
 */
#include "capture/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Concurrent first requests wait here until one of them has finished the process-wide setup, which
// must be done before an easy handle is created.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between perform and the two callbacks for one request. It must stay in place until
// curl_easy_perform returns, because curl holds its address.
struct Transfer {
    std::string body;
    std::chrono::milliseconds timeout{};
    // Starting at -1 makes the first counts seen, even 0 and 0, differ, so the silence clock
    // starts afresh with them.
    curl_off_t seen_down = -1;
    curl_off_t seen_up = -1;
    Clock::time_point last_activity{};
    bool connected = false;
    bool read_timed_out = false;
    CURL* curl = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Appended by length, as the data may contain zero bytes. Returning a count other than the one
    // offered would make curl abort the transfer.
    t->body.append(data, size * count);
    t->last_activity = Clock::now();
    return size * count;
}

// Curl calls this at least once a second, also while it waits for data: it ends a transfer
// that stayed silent for longer than the timeout once connected. The connection itself is
// bounded by CURLOPT_CONNECTTIMEOUT.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (!t->connected) {
        // This time stays 0 until the connection, including a TLS handshake, is ready. Until then
        // silence is not judged here.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer <= 0) return 0;
        t->connected = true;
        t->last_activity = now;
    }
    // Upload progress counts as activity too, so a slow POST is not taken for a silent server.
    if (dlnow != t->seen_down || ulnow != t->seen_up) {
        t->seen_down = dlnow;
        t->seen_up = ulnow;
        t->last_activity = now;
        return 0;
    }
    // With a timeout of 30000 ms and the last byte at second 10, the first call after second 40
    // ends the transfer. The non-zero return makes curl report an aborted callback, and the flag
    // tells perform why.
    if (now - t->last_activity > t->timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

// Sorts curl codes for perform: these become HttpConnectionError, which callers can pass over, and
// the rest become the base exception. Time-outs are dealt with before this is asked.
bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The payload pointer picks the verb: null sends a GET, anything else a POST. `method` appears
// just in the error texts, so the two must agree.
std::string perform(const std::string& method, const std::string& url, const std::string* payload,
                    std::chrono::milliseconds timeout) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpRequestException("无法初始化HTTP请求: " + url);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
        // Appending to a non-empty list returns the same head. The old pointer is therefore
        // released before the reset, which would otherwise free the list it is about to own. On
        // failure the list is still owned and freed.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw HttpRequestException("无法初始化HTTP请求: " + url);
        (void)headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : request_headers()) add(name + ": " + value);
    if (payload) {
        add("Content-Type: application/json");
        // A header name without a value removes the header, so curl does not hold back a larger
        // body waiting for a "100 Continue".
        add("Expect:");
    }

    Transfer t;
    t.timeout = timeout;
    t.curl = curl.get();
    t.last_activity = Clock::now();
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default; without this on_progress would not run and silence
    // would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (payload) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // Curl keeps this pointer without copying, so the payload must live until the transfer
        // ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        const std::string reason = error[0] ? std::string(error) : curl_easy_strerror(code);
        const std::string text = method + " " + url + " 失败: " + reason;
        if (code == CURLE_ABORTED_BY_CALLBACK && t.read_timed_out) {
            throw HttpReadTimeout(method + " " + url + " 读取超时 (" +
                                  std::to_string(timeout.count()) + " ms)");
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            // A time-out raised by curl itself can fall on either side of the connection; a time
            // above 0 means the connection stood.
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer > 0) throw HttpReadTimeout(text);
            throw HttpConnectionError(text);
        }
        if (is_connection_failure(code)) throw HttpConnectionError(text);
        throw HttpRequestException(text);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so this is normally the final reply's status. Its body
    // is dropped.
    if (status >= 400) {
        throw HttpRequestException(std::to_string(status) + " 错误: " + method + " " + url);
    }
    // A member of a local is not moved by itself; the explicit move spares a copy of the body.
    return std::move(t.body);
}

}  // namespace

std::string_view user_agent(Platform platform) {
    switch (platform) {
        case Platform::MacOS:
            return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
                   "like Gecko) Chrome/127.0.0.0 Safari/537.36";
        case Platform::Windows:
            return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/127.0.0.0 Safari/537.36";
        case Platform::Linux:
            break;
    }
    return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/127.0.0.0 Safari/537.36";
}

std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::MacOS:
            return "macOS";
        case Platform::Windows:
            return "Windows";
        case Platform::Linux:
            break;
    }
    return "Linux";
}

Platform running_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

// The base address is read per call, so a changed setting applies to the next request, while the
// platform is worked out once. The Chrome version here and in user_agent must change together.
std::vector<std::pair<std::string, std::string>> request_headers() {
    static const Platform platform = running_platform();
    const std::string base = config().web_base_url();
    return {
        {"sec-ch-ua", R"("Chromium";v="127", "Not)A;Brand";v="99")"},
        {"Referer", base},
        {"origin", base},
        {"sec-ch-ua-mobile", "?0"},
        {"User-Agent", std::string(user_agent(platform))},
        {"sec-ch-ua-platform", "\"" + std::string(platform_name(platform)) + "\""},
    };
}

std::string http_get(const std::string& url) {
    // The setting counts seconds: 30 becomes 30000 ms.
    return http_get(url, std::chrono::seconds(config().http_timeout));
}

std::string http_get(const std::string& url, std::chrono::milliseconds timeout) {
    return perform("GET", url, nullptr, timeout);
}

nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data) {
    return http_post(url, data, std::chrono::seconds(config().http_timeout));
}

nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data,
                         std::chrono::milliseconds timeout) {
    // Compact, with non-ASCII text left unescaped; invalid UTF-8 is replaced instead of making the
    // dump throw.
    const std::string payload =
        data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string body = perform("POST", url, &payload, timeout);
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // Turned into the request exception, so a caller needs to catch just one family for a
        // failed POST.
        throw HttpRequestException("POST " + url + " 的回复不是JSON: " + e.what());
    }
}
