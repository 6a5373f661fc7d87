#pragma once

// Blocking HTTP client over libcurl's easy interface: one call, one whole transfer on the calling
// thread. The result is the HTTP status of a completed transfer, whatever its value, or -1 when the
// transfer failed (logged on "HttpClient"). The body replaces the caller's string only when a
// completed transfer delivered at least one byte; a null result pointer discards it. A body that
// grows beyond maxBodySize is not held: the transfer is stopped and fails like any other (-1).
//
//     zqs::HttpClient client(false);   // a handle per request
//     std::string body;
//     if (client.get("http://127.0.0.1:8088/api/v1/...", &body, false) == 200) ...
//
// Only GET follows redirects. Certificates and host names are verified unless `insecure`.

#include "zq/log.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace zqs {

enum class HttpMethod { GET = 0, POST = 1, DELETE = 2 };

using HttpHeaders = std::unordered_map<std::string, std::string>;

struct HttpRequest {
    std::string url;
    HttpMethod method = HttpMethod::GET;
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    int status = -1;
    std::string body;
};

// Figures of the last transfer on a kept handle: seconds, bytes, bytes per second.
struct HttpStats {
    double totalTime = 0;
    double sizeUpload = 0;
    double sizeDownload = 0;
    double speedUpload = 0;
    double speedDownload = 0;
};

// The body of one transfer, in a malloc'd buffer that always ends in a zero byte.
class URLResult {
public:
    URLResult() = default;
    virtual ~URLResult();
    URLResult(const URLResult&) = delete;
    URLResult& operator=(const URLResult&) = delete;

    // libcurl write function; userdata is the URLResult. A failed allocation aborts the transfer.
    static std::size_t appendCallback(void* data, std::size_t size, std::size_t nmemb, void* userdata);
    void reset();
    // The buffer, or null while no byte is held.
    char* content();
    unsigned size() const { return m_size; }
    // Room for n more bytes behind the held ones (the caller fills them), or null.
    char* grow_tail(unsigned n);

private:
    char* m_data = nullptr;
    unsigned m_size = 0;
};

class HttpClient {
public:
    // With keepHandle the libcurl handle (and so its connection) is reused between requests.
    explicit HttpClient(bool keepHandle);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    int get(const std::string& url, std::string* result, bool insecure);
    int get(const std::string& url, const HttpHeaders& headers, std::string* result, bool insecure);
    int post(const std::string& url, const std::string& body, std::string* result);
    int post(const std::string& url, const HttpHeaders& headers, const std::string& body, std::string* result);
    int request(const HttpRequest& request, std::string* result);
    HttpResponse request(const HttpRequest& request);
    // GET into the file (created or truncated); -1 when it cannot be opened or the transfer fails.
    int downloadFile(const std::string& url, const std::string& path);
    // Zeros when no handle is held.
    HttpStats getStats();

    static std::size_t writeCallbackMute(void* data, std::size_t size, std::size_t nmemb, void* userdata);

    // The most body bytes a request holds in memory for its caller. The controller's replies are a
    // few KiB; a reply beyond this would only exhaust a small board's memory. A discarded body and
    // a download to a file are not held, so not bounded.
    static constexpr std::size_t maxBodySize = 4 * 1024 * 1024;

    static zq::LogChannel zqLogChannel;

private:
    struct CurlHandleDeleter {
        void operator()(void* handle) const;
    };

    int internalRequest(const std::string& url, HttpMethod method, const HttpHeaders& headers, const std::string& body,
                        std::string* result, bool insecure);
    // The held handle reset to libcurl's defaults, or a new one (null when libcurl cannot make one).
    void* prepareHandle(bool logged);
    void releaseUnlessKept();

    bool m_keepHandle;
    std::unique_ptr<void, CurlHandleDeleter> m_handle;
};

// One request per call, each with a client of its own.
class SimpleHttpClient {
public:
    virtual ~SimpleHttpClient();
    virtual HttpResponse request(const HttpRequest& request) = 0;
};

std::unique_ptr<SimpleHttpClient> makeSimpleHttpClient();

} // namespace zqs
