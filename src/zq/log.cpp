/*
 * Carries log lines from channels through one process-wide Logger, which masks registered secrets
 * and then calls the installed log function under its mutex. The default function writes a
 * timestamped, tagged line to descriptor 2. Each channel adds itself on construction and removes
 * itself on destruction. Its effective severity is computed under the logger's mutex from the
 * default severity, its own value and the ZQ_LOG prefix rules, and is then read through an atomic
 * without a lock. Secrets sit in a list that only grows, and readers walk it without a lock.
 * Settings are read once, when the logger is first created.
 */
#include "zq/log.h"

#include "zq/exception.h"
#include "zq/file.h"
#include "zq/query.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <json-c/json.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace zq {

struct Logger::State {
    // Mutable so that const methods such as log and channelSeverities can lock it; every store to
    // a channel's severity in this file happens while it is held.
    mutable std::mutex mutex;
    LogFunction logFunction;
    // Standard error; its isatty result also decides colours when ZQ_LOG_COLORS is neither "yes"
    // nor "no".
    const int fd = 2;
    bool colors = false;
    // Not owned: each channel adds itself in its constructor and removes itself in its destructor,
    // so the list holds only live channels.
    std::vector<LogChannel*> channels;
    // When set, this replaces each channel's own initial severity before the rules apply.
    std::optional<LogSeverity> defaultSeverity;
    // Applied in order, so a later rule whose prefix matches overrides an earlier one.
    std::vector<LogRule> rules;
};

namespace {

// One registered secret in every form a line may show it, longest first, so that a shorter form
// never leaves part of a longer one behind. Nodes are never freed: readers (any thread, the
// assertion report too) walk the list without a lock, and a dropped line never touches it.
struct LogSecret {
    std::string text; // as registered
    std::vector<std::string> forms;
    // Lets mask jump straight to the places where some form could begin, instead of comparing at
    // every position.
    std::string starts; // the first bytes of the forms, each once
    const LogSecret* next;
};

// The newest node comes first; the release store in registerLogSecret pairs with the acquire
// loads, so a reader only ever sees fully built nodes.
std::atomic<const LogSecret*> s_logSecrets{nullptr};

// The text as json-c writes it inside a JSON string, without the quotes.
std::optional<std::string> jsonStringForm(std::string_view text, int flags) {
    // json_object_put releases the string object on every return path.
    std::unique_ptr<json_object, decltype(&json_object_put)> string{
        json_object_new_string_len(text.data(), int(text.size())), &json_object_put};
    std::size_t length = 0;
    const char* json = string ? json_object_to_json_string_length(string.get(), flags, &length) : nullptr;
    // Fewer than two bytes cannot be a quoted string to strip.
    if (!json || length < 2)
        return std::nullopt;
    return std::string(json + 1, length - 2);
}

// Where a line may show the secret: as given and without its trailing "=" (a query value is cut at
// "="), each also as json-c writes it inside a JSON string ("/" escaped or not), and percent-encoded
// with upper- and with lower-case hex. Never an empty form; longest first.
std::vector<std::string> secretForms(std::string_view secret) {
    std::vector<std::string> forms;
    const auto add = [&forms](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    // With "abc==" this gives "abc". A secret made only of "=" gives npos + 1 = 0, an empty view,
    // which add drops.
    const std::string_view unpadded = secret.substr(0, secret.find_last_not_of('=') + 1);
    for (const std::string_view text : {secret, unpadded}) {
        add(std::string(text));
        for (const int flags : {JSON_C_TO_STRING_PLAIN, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE})
            if (auto form = jsonStringForm(text, flags))
                add(std::move(*form));
    }
    // Only the full secret is percent-encoded. The loop then lowercases the two characters after
    // each "%", so "%2F" becomes "%2f"; if the hex has no letters, the two encodings are equal and
    // add keeps one.
    std::string percent = urlEncode(secret);
    add(percent);
    for (std::size_t at = percent.find('%'); at != std::string::npos; at = percent.find('%', at + 1))
        for (std::size_t digit = at + 1; digit <= at + 2; ++digit)
            percent[digit] = char(std::tolower(static_cast<unsigned char>(percent[digit])));
    add(std::move(percent));
    // mask takes the first form that matches, so the longest must come first; the sort is stable,
    // so forms of equal length keep the order they were added in.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return forms;
}

std::size_t findStart(const std::string& text, std::size_t from, const std::string& starts) {
    return starts.size() == 1 ? text.find(starts[0], from) : text.find_first_of(starts, from);
}

// One pass over the text for all forms of the secret: at each place the longest form that is there
// becomes "***".
void mask(std::string& text, const LogSecret& secret) {
    // masked stays empty, and text untouched, until the first match; from is 0 only before then,
    // because no form is empty.
    std::string masked;
    std::size_t from = 0;
    for (std::size_t at = findStart(text, 0, secret.starts); at != std::string::npos;
         at = findStart(text, at, secret.starts)) {
        const auto form = std::find_if(secret.forms.begin(), secret.forms.end(),
                                       [&](const std::string& f) { return text.compare(at, f.size(), f) == 0; });
        if (form == secret.forms.end()) {
            ++at;
            continue;
        }
        if (from == 0)
            masked.reserve(text.size());
        masked.append(text, from, at - from);
        masked += "***";
        // The scan goes on after the matched form, so replaced bytes are never matched again.
        // Example: with secret "ab", the text "xaby" becomes "x***y".
        at += form->size();
        from = at;
    }
    if (from == 0)
        return;
    masked.append(text, from);
    text = std::move(masked);
}

} // namespace

void registerLogSecret(std::string_view secret) {
    // json-c takes the length as an int, hence the upper bound.
    if (secret.empty() || secret.size() > std::size_t(INT32_MAX))
        return;
    // Keeps two registrations from reading the same head and losing a node; readers never take it.
    static std::mutex writers;
    std::lock_guard lock(writers);
    const LogSecret* head = s_logSecrets.load(std::memory_order_acquire);
    // A text registered twice keeps its first node.
    for (const LogSecret* known = head; known; known = known->next)
        if (known->text == secret)
            return;
    std::vector<std::string> forms = secretForms(secret);
    std::string starts;
    // Every form is non-empty, so form[0] exists.
    for (const std::string& form : forms)
        if (starts.find(form[0]) == std::string::npos)
            starts += form[0];
    s_logSecrets.store(new LogSecret{std::string(secret), std::move(forms), std::move(starts), head},
                       std::memory_order_release);
}

namespace detail {

void maskLogSecrets(std::string& text) {
    // Each secret is a separate pass over the text, newest first.
    for (const LogSecret* secret = s_logSecrets.load(std::memory_order_acquire); secret; secret = secret->next)
        mask(text, *secret);
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // A write interrupted by a signal is retried.
        if (written < 0 && errno == EINTR)
            continue;
        // Any other failure, or a write of nothing, ends the loop and leaves the rest unwritten.
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}


std::optional<std::string> readSetting(const char* name, const char* path) {
    // An empty environment value counts as unset, so the file is consulted.
    if (const char* value = std::getenv(name); value && *value)
        return std::string(value);
    if (::access(path, F_OK) != 0)
        return std::nullopt;
    std::string text;
    try {
        text = readRegularFile(path);
    } catch (const std::exception&) {
        return std::nullopt; // like no file: nothing is reported
    }
    try {
        const std::string_view wanted(name);
        std::size_t begin = 0;
        while (begin < text.size()) {
            const std::size_t newline = text.find('\n', begin);
            const std::size_t end = newline == std::string::npos ? text.size() : newline;
            const std::string line = text.substr(begin, end - begin);
            begin = end + 1;
            // Prefix test only: for the name ZQ_LOG, the line "ZQ_LOG_COLORS=yes" matches here but
            // is skipped below because its next byte is "_". The first line that qualifies wins,
            // and "NAME=" with no value is skipped.
            if (line.compare(0, wanted.size(), wanted) != 0)
                continue;
            // The bounds test makes a line that is exactly the name a parse error.
            if (line.at(wanted.size()) != '=' || line.size() == wanted.size() + 1)
                continue;
            return line.substr(wanted.size() + 1);
        }
    } catch (const std::exception& e) {
        // A parse error stops the scan of the remaining lines, and the result is nullopt.
        std::fprintf(stderr, "Failed to parse %s, error:%s\n", path, e.what());
    }
    return std::nullopt;
}

std::string finishLogText(std::ostringstream& os, const LogChannel& channel, const char* file, long line) {
    // A null file writes as an empty name before ":line"; the stream is moved out to take its
    // buffer.
    os << logContext() << trimFile(file ? file : "", channel) << ':' << line;
    return std::move(os).str();
}

} // namespace detail

namespace {

std::optional<std::string> readSetting(const char* name) { return detail::readSetting(name, "/etc/libzq"); }

struct Tag {
    const char* text;
    const char* colour;
};

// Every tag is five characters, so the columns after it line up. Info and debug have no colour and
// are written plain even with colours on.
Tag tagOf(LogSeverity severity) {
    switch (severity) {
    case LogSeverity::print: return {"!!!!!", "\x1b[34;01m"};
    case LogSeverity::fatal: return {"FATAL", "\x1b[31;01m"};
    case LogSeverity::error: return {"ERROR", "\x1b[31;01m"};
    case LogSeverity::warning: return {"WARN ", "\x1b[33;01m"};
    case LogSeverity::notice: return {"NOTIC", "\x1b[36m"};
    case LogSeverity::info: return {"INFO ", nullptr};
    case LogSeverity::debug: return {"DEBUG", nullptr};
    }
    // Reached only for a value outside the listed enumerators.
    return {"?????", nullptr};
}

} // namespace

// ---- LogChannel

LogChannel::LogChannel(std::string name, LogSeverity initialSeverity)
    : m_name(std::move(name)), m_severity(initialSeverity) {
    // addChannel rejects a name already registered and sets this channel's effective severity from
    // the default and the rules.
    Logger::instance().addChannel(*this);
}

LogChannel::~LogChannel() { Logger::instance().removeChannel(*this); }

void LogChannel::setInitialSeverity(LogSeverity severity) {
    Logger& logger = Logger::instance();
    std::lock_guard lock(logger.m_state->mutex);
    m_severity.store(severity, std::memory_order_relaxed);
    // The default and the rules are applied again, so they still win over the value just stored.
    logger.updateChannelSeverity(*this);
}

void LogChannel::log(LogSeverity severity, std::string text) const {
    // Checked here too, because log can be called directly and not only through the macros.
    if (!admits(severity))
        return;
    Logger::instance().log(m_name.c_str(), severity, std::move(text));
}

std::ostream& operator<<(std::ostream& os, const LogChannel& channel) {
    return os << channel.name() << ':' << channel.severity();
}

// ---- Logger

Logger& Logger::instance() {
    // Never destroyed: channels destroyed at exit still unregister.
    static Logger* const logger = new Logger();
    return *logger;
}

Logger::Logger() : m_state(std::make_unique<State>()) {
    m_state->logFunction = &Logger::defaultLogFunction;
    const auto rules = readSetting("ZQ_LOG");
    const auto colors = readSetting("ZQ_LOG_COLORS");
    if (rules) {
        m_state->rules = tryParseLogRules(rules->c_str());
        // The last rule with an empty channel wins; with "W,zqNet:D,I" the default becomes info.
        for (const LogRule& rule : m_state->rules)
            if (rule.channel.empty())
                m_state->defaultSeverity = rule.severity;
    }
    if (colors && *colors == "yes")
        m_state->colors = true;
    else if (colors && *colors == "no")
        m_state->colors = false;
    else
        m_state->colors = ::isatty(m_state->fd) == 1;
}

Logger::~Logger() = default;

void Logger::log(const char* channelName, LogSeverity severity, std::string text) const {
    // Here rather than in the default function, so a line never shows a secret whichever function
    // writes it; outside the lock, as the registry needs none.
    detail::maskLogSecrets(text);
    // The function runs under the mutex, so lines from different threads do not interleave and the
    // function cannot be swapped in mid-call. A log function that logs through the Logger again
    // would lock this non-recursive mutex a second time.
    std::lock_guard lock(m_state->mutex);
    m_state->logFunction(channelName, severity, std::move(text));
}

Logger::LogFunction Logger::setLogFunction(LogFunction function) {
    std::lock_guard lock(m_state->mutex);
    // The swap leaves the previous function in the parameter, which is returned.
    std::swap(m_state->logFunction, function);
    return function;
}

void Logger::defaultLogFunction(const char* channelName, LogSeverity severity, std::string text) {
    // Read without taking the lock: this runs inside log, which already holds the mutex, and
    // colors and fd are only set in the constructor.
    const State& state = *instance().m_state;
    const Tag tag = tagOf(severity);
    char threadId[8];
    // The id is padded to five columns; the 8-byte buffer fits seven digits, and snprintf
    // truncates longer ids.
    std::snprintf(threadId, sizeof threadId, "%5ld", static_cast<long>(::syscall(SYS_gettid)));

    std::string line;
    line.reserve(64 + text.size());
    line += '[';
    line += toLocalMsIsoString(std::chrono::system_clock::now());
    line += "] ";
    line += threadId;
    line += ' ';
    if (state.colors && tag.colour) {
        line += tag.colour;
        line += tag.text;
        line += "\x1b[0m";
    } else {
        line += tag.text;
    }
    line += ' ';
    line += channelName ? channelName : "null";
    line += ' ';
    line += text;
    line += '\n';
    detail::writeAll(state.fd, line.data(), line.size());
    ::fsync(state.fd);
}

std::optional<LogSeverity> Logger::defaultSeverity() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->defaultSeverity;
}

void Logger::setDefaultSeverity(std::optional<LogSeverity> severity) {
    std::lock_guard lock(m_state->mutex);
    m_state->defaultSeverity = severity;
    for (LogChannel* channel : m_state->channels)
        updateChannelSeverity(*channel);
}

void Logger::addChannel(LogChannel& channel) {
    std::lock_guard lock(m_state->mutex);
    for (const LogChannel* x : m_state->channels)
        ZQ_REQUIRE(x->name() != channel.name(), "Log channels with duplicate name detected.", channel.name());
    m_state->channels.push_back(&channel);
    updateChannelSeverity(channel);
}

void Logger::removeChannel(LogChannel& channel) {
    std::lock_guard lock(m_state->mutex);
    auto& channels = m_state->channels;
    channels.erase(std::remove(channels.begin(), channels.end(), &channel), channels.end());
}

void Logger::updateChannelSeverity(LogChannel& channel) {
    // Example: with no default, initial severity notice and rules "zq:W,zqNet:D", channel zqNet
    // matches both prefixes in turn and ends at debug, while zqConf ends at warning. An empty rule
    // channel matches every name.
    LogSeverity value = m_state->defaultSeverity.value_or(channel.m_severity.load(std::memory_order_relaxed));
    for (const LogRule& rule : m_state->rules)
        if (channel.name().compare(0, rule.channel.size(), rule.channel) == 0)
            value = rule.severity;
    channel.m_severity.store(value, std::memory_order_relaxed);
}

std::vector<Logger::ChannelSeverity> Logger::channelSeverities() const {
    std::lock_guard lock(m_state->mutex);
    std::vector<ChannelSeverity> result;
    result.reserve(m_state->channels.size());
    for (const LogChannel* channel : m_state->channels)
        result.push_back({channel->name(), channel->severity()});
    return result;
}

LogSeverity Logger::channelSeverity(std::string_view channelName) const {
    ZQ_LOG_CONTEXT(channelName);
    {
        std::lock_guard lock(m_state->mutex);
        for (const LogChannel* channel : m_state->channels)
            if (channel->name() == channelName)
                return channel->severity();
    }
    ZQ_THROW("Log channel not found.");
}

void Logger::setChannelSeverity(std::string_view channelName, LogSeverity severity) {
    ZQ_LOG_CONTEXT(channelName, severity);
    {
        std::lock_guard lock(m_state->mutex);
        for (LogChannel* channel : m_state->channels) {
            if (channel->name() == channelName) {
                // Stored as given, without the default or the rules; a later setDefaultSeverity or
                // setInitialSeverity recomputes the severity and overwrites this value.
                channel->m_severity.store(severity, std::memory_order_relaxed);
                return;
            }
        }
    }
    // Outside the lock: the text may write an unlisted severity, which logs.
    ZQ_THROW("Log channel not found.");
}

// ---- Free functions

std::optional<LogSeverity> tryParseLogSeverityChar(const char* text) {
    // Only a single character is accepted, and no character gives print.
    if (!text || !text[0] || text[1])
        return std::nullopt;
    switch (text[0]) {
    case 'F': return LogSeverity::fatal;
    case 'E': return LogSeverity::error;
    case 'W': return LogSeverity::warning;
    case 'N': return LogSeverity::notice;
    case 'I': return LogSeverity::info;
    case 'D': return LogSeverity::debug;
    default: return std::nullopt;
    }
}

std::optional<LogRule> tryParseLogRule(char* text) {
    if (!text)
        return std::nullopt;
    const char* colon = std::strchr(text, ':');
    // Without a colon, the whole text must be one severity letter, which gives a rule for every
    // channel.
    if (!colon) {
        if (auto severity = tryParseLogSeverityChar(text))
            return LogRule{std::string(), *severity};
        return std::nullopt;
    }
    // The channel part must be letters and digits. An empty part passes, so ":D" also gives a rule
    // for every channel.
    for (const char* p = text; p != colon; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return std::nullopt;
    if (auto severity = tryParseLogSeverityChar(colon + 1))
        return LogRule{std::string(static_cast<const char*>(text), colon), *severity};
    return std::nullopt;
}

std::vector<LogRule> tryParseLogRules(const char* text) {
    std::vector<LogRule> rules;
    if (!text)
        return rules;
    std::string rest(text);
    std::size_t start = 0;
    // Splits on commas and silently skips empty or malformed pieces: "zqNet:D,,x,W" gives {zqNet,
    // debug} and {"", warning}. A trailing comma moves start past the end, which ends the loop.
    while (start < rest.size()) {
        std::size_t end = rest.find(',', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string piece = rest.substr(start, end - start);
        if (auto rule = tryParseLogRule(piece.data()))
            rules.push_back(std::move(*rule));
        start = end + 1;
    }
    return rules;
}

LogSeverity logSeverityFromSyslog(int level) {
    switch (level) {
    // Syslog levels 0 to 2 map to fatal, and 7 as well as any value outside 0 to 6 maps to debug.
    case 0:
    case 1:
    case 2: return LogSeverity::fatal;
    case 3: return LogSeverity::error;
    case 4: return LogSeverity::warning;
    case 5: return LogSeverity::notice;
    case 6: return LogSeverity::info;
    default: return LogSeverity::debug;
    }
}

std::string toLocalMsIsoString(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    // floor, rather than truncation, keeps the milliseconds in 0..999 for times before the epoch.
    const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    const int milliseconds = int(duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    const std::time_t whole = std::time_t(seconds.count());
    std::tm local{};
    ::localtime_r(&whole, &local);
    char format[30];
    // strftime turns "%%03d" into "%03d", so its output is itself a printf format into which
    // snprintf puts the milliseconds; a result that does not fit gives an empty string.
    if (std::strftime(format, sizeof format, "%FT%T.%%03d%z", &local) == 0)
        return {};
    char text[30];
    std::snprintf(text, sizeof text, format, milliseconds);
    std::string result(text);
    // The date and the time with milliseconds take 23 characters and the sign and hour of %z three
    // more, so the zone's minutes start at index 26; inserting ":" turns "+0100" into "+01:00".
    if (result.size() > 26 && result[26] != ':')
        result.insert(26, 1, ':');
    return result;
}

void testAssert() {
    // Any value of the setting triggers the assertion, from the environment or from its line in
    // /etc/libzq.
    if (readSetting("ZQ_TEST_ASSERT"))
        ZQ_ASSERT(false, "Test assert.");
}

} // namespace zq
