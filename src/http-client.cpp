/*
 * Performs blocking HTTP transfers through libcurl's easy interface and gathers their results.
 * Every request goes through internalRequest: prepareHandle yields a reset or fresh handle,
 * options are set for the method, headers, certificate checks and body sink, curl_easy_perform
 * runs the transfer, and releaseUnlessKept drops the handle unless the client keeps it. Replies
 * pass through BoundedBody into a URLResult buffer that grows with realloc and stays
 * zero-terminated. downloadFile follows the same handle path but writes to a file, and getStats
 * reads figures from whatever handle is still held.
 */
#include "http-client.h"

#include "base.h"
#include "logger.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zqs {

zq::LogChannel HttpClient::zqLogChannel{"HttpClient", zq::LogSeverity::info};

namespace {

// Asks admits first, so lines below the channel's level cost only the check.
void log(zq::LogSeverity severity, const std::string& text) {
    if (HttpClient::zqLogChannel.admits(severity))
        HttpClient::zqLogChannel.log(severity, text);
}

// libcurl uses the header list without copying it, so it must live until curl_easy_perform
// returns; a kept handle is reset before its next use.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

// The body kept for the caller, up to maxBodySize bytes; the chunk that would pass it stops the
// transfer (libcurl fails it with a write error), so memory stays bounded while a reply arrives.
struct BoundedBody {
    URLResult data;
    bool tooLarge = false;

    static std::size_t append(void* chunk, std::size_t size, std::size_t nmemb, void* userdata) {
        auto* self = static_cast<BoundedBody*>(userdata);
        // The subtraction cannot wrap, because this check keeps data.size() at or below
        // maxBodySize. With 4,194,000 bytes held the room is 4,194,304 − 4,194,000 = 304, so a
        // 16,384-byte chunk stops the transfer.
        if (size * nmemb > HttpClient::maxBodySize - self->data.size()) {
            self->tooLarge = true;
            return 0;
        }
        // A failed allocation inside appendCallback also ends the transfer, but with tooLarge
        // still false.
        return URLResult::appendCallback(chunk, size, nmemb, &self->data);
    }
};

} // namespace

URLResult::~URLResult() {
    reset();
}

// Reserves n bytes plus one for the terminator. Any return value other than n makes libcurl fail
// the transfer.
std::size_t URLResult::appendCallback(void* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* self = static_cast<URLResult*>(userdata);
    const std::size_t n = size * nmemb;
    char* tail = self->grow_tail(static_cast<unsigned>(n));
    if (!tail) {
        Logger::getInstance()->log("URL::appendCallback: (realloc failed)\n", aLogSeverity::notice);
        return static_cast<std::size_t>(-1);
    }
    std::memcpy(tail, data, n);
    self->m_size += static_cast<unsigned>(n);
    // The terminator goes into the extra byte that grow_tail reserved.
    self->m_data[self->m_size] = '\0';
    return n;
}

// free on a null buffer does nothing, so reset may run on an empty result.
void URLResult::reset() {
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
}

// A zero-byte chunk leaves a buffer with m_size 0; returning null here is what lets
// internalRequest leave the caller's string unchanged.
char* URLResult::content() {
    return m_size ? m_data : nullptr;
}

// The size is computed in size_t so that m_size + n + 1 cannot wrap in unsigned. On failure
// realloc keeps the old buffer, and m_size is left for the caller to advance.
char* URLResult::grow_tail(unsigned n) {
    void* grown = std::realloc(m_data, std::size_t(m_size) + n + 1);
    if (!grown)
        return nullptr;
    m_data = static_cast<char*>(grown);
    return m_data + m_size;
}

void HttpClient::CurlHandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
}

// No handle exists until the first request.
HttpClient::HttpClient(bool keepHandle) : m_keepHandle(keepHandle) {}

HttpClient::~HttpClient() = default;

int HttpClient::get(const std::string& url, std::string* result, bool insecure) {
    return internalRequest(url, HttpMethod::GET, {}, {}, result, insecure);
}

int HttpClient::get(const std::string& url, const HttpHeaders& headers, std::string* result, bool insecure) {
    return internalRequest(url, HttpMethod::GET, headers, {}, result, insecure);
}

int HttpClient::post(const std::string& url, const std::string& body, std::string* result) {
    return internalRequest(url, HttpMethod::POST, {}, body, result, false);
}

int HttpClient::post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                     std::string* result) {
    return internalRequest(url, HttpMethod::POST, headers, body, result, false);
}

int HttpClient::request(const HttpRequest& request, std::string* result) {
    return internalRequest(request.url, request.method, request.headers, request.body, result, false);
}

// On failure the status is -1 and the body is empty.
HttpResponse HttpClient::request(const HttpRequest& request) {
    HttpResponse response;
    response.status = this->request(request, &response.body);
    return response;
}

// curl_easy_reset clears the options of the previous request but keeps libcurl's live connections
// and caches, which is what reusing a handle buys.
void* HttpClient::prepareHandle(bool logged) {
    if (m_handle) {
        if (logged)
            log(zq::LogSeverity::debug, "reuse handle");
        curl_easy_reset(m_handle.get());
    } else {
        if (logged)
            log(zq::LogSeverity::debug, "create new handle");
        m_handle.reset(curl_easy_init());
    }
    return m_handle.get();
}

void HttpClient::releaseUnlessKept() {
    if (!m_keepHandle)
        m_handle.reset();
}

int HttpClient::internalRequest(const std::string& url, HttpMethod method, const HttpHeaders& headers,
                                const std::string& body, std::string* result, bool insecure) {
    // Stays -1 unless curl_easy_perform reports success.
    int status = -1;
    char error[CURL_ERROR_SIZE] = {};
    BoundedBody reply;
    HeaderList headerList;
    const std::string word = method == HttpMethod::POST ? "POST " : "GET ";

    // A null handle leaves code at CURLE_FAILED_INIT and error empty, so the failure is logged
    // with a blank reason.
    CURL* curl = prepareHandle(true);
    CURLcode code = CURLE_FAILED_INIT;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // 2 is what 1 has meant since libcurl 7.28.1: the name must match.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
        // The headers come from an unordered_map, so the order in which they are sent is
        // unspecified.
        for (const auto& [name, value] : headers)
            headerList.list = curl_slist_append(headerList.list, (name + ": " + value).c_str());
        if (headerList.list)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.list);
        switch (method) {
        case HttpMethod::GET:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            break;
        case HttpMethod::POST:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // The size first, so the whole body is copied, zero bytes and all; an empty body is
            // sent as such, where libcurl would otherwise read the process's standard input.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
            break;
        // Only the method word changes; no body is attached.
        case HttpMethod::DELETE:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        }
        if (result) {
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BoundedBody::append);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        } else {
            // No WRITEDATA is set here; without a write function, libcurl's default one would
            // print the body to standard output.
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallbackMute);
        }
        // The limit covers the whole transfer, 120 seconds, including connecting.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        // The message, which includes the full body, is built only when debug lines are admitted.
        if (zqLogChannel.admits(zq::LogSeverity::debug))
            log(zq::LogSeverity::debug, "perform: " + std::string(method == HttpMethod::POST ? "POST " : " ") + url +
                                            " postData:" + body);
        code = curl_easy_perform(curl);
        // A kept handle must not point at this frame.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    }
    // Any completed transfer yields its HTTP status, 404 and 500 included.
    if (code == CURLE_OK) {
        // An empty body leaves the caller's text as it was.
        if (result && reply.data.content())
            result->assign(reply.data.content(), reply.data.size());
        long responseCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
        status = static_cast<int>(responseCode);
        log(zq::LogSeverity::debug, "return code: " + intToString(status, false));
    } else if (reply.tooLarge) {
        log(zq::LogSeverity::error, "Request failed: " + word + url + ", Reason: reply larger than " +
                                        std::to_string(maxBodySize) + " bytes");
    } else {
        log(zq::LogSeverity::error, "Request failed: " + word + url + ", Reason: " + error);
    }
    // With keepHandle the handle stays, and getStats can read the finished transfer.
    releaseUnlessKept();
    return status;
}

// No write function is set, so libcurl's default one writes into the FILE given as WRITEDATA. This
// path sets no timeout and no redirect following, and a failed transfer leaves the partial file in
// place.
int HttpClient::downloadFile(const std::string& url, const std::string& path) {
    int status = -1;
    char error[CURL_ERROR_SIZE] = {};
    CURL* curl = prepareHandle(false);
    if (!curl)
        return -1;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        releaseUnlessKept();
        return -1;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    log(zq::LogSeverity::debug, "download : " + url);
    if (curl_easy_perform(curl) == CURLE_OK) {
        long responseCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
        status = static_cast<int>(responseCode);
        log(zq::LogSeverity::debug, "return code: " + intToString(status, false));
    } else {
        log(zq::LogSeverity::error, "Request failed: GET " + url + ", Reason: " + error);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    std::fclose(file);
    releaseUnlessKept();
    return status;
}

// With keepHandle false, every request ends in releaseUnlessKept, so this returns zeros.
HttpStats HttpClient::getStats() {
    HttpStats stats;
    if (CURL* curl = m_handle.get()) {
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &stats.totalTime);
        // The counts as libcurl keeps them now, widened to the record's doubles.
        const std::pair<CURLINFO, double*> figures[] = {{CURLINFO_SIZE_UPLOAD_T, &stats.sizeUpload},
                                                       {CURLINFO_SIZE_DOWNLOAD_T, &stats.sizeDownload},
                                                       {CURLINFO_SPEED_UPLOAD_T, &stats.speedUpload},
                                                       {CURLINFO_SPEED_DOWNLOAD_T, &stats.speedDownload}};
        // The _T variants fill a curl_off_t, hence the temporary value.
        for (const auto& [info, target] : figures) {
            curl_off_t value = 0;
            curl_easy_getinfo(curl, info, &value);
            *target = static_cast<double>(value);
        }
    }
    return stats;
}

// Returning the full count lets the transfer go on while the bytes are dropped.
std::size_t HttpClient::writeCallbackMute(void*, std::size_t size, std::size_t nmemb, void*) {
    return size * nmemb;
}

SimpleHttpClient::~SimpleHttpClient() = default;

namespace {

class SimpleHttpClientImpl : public SimpleHttpClient {
public:
    // A non-keeping client per call, so no connection is reused between requests.
    HttpResponse request(const HttpRequest& request) override { return HttpClient(false).request(request); }
};

} // namespace

std::unique_ptr<SimpleHttpClient> makeSimpleHttpClient() {
    return std::make_unique<SimpleHttpClientImpl>();
}

} // namespace zqs
