// The fuzz targets' own driver, so that every build (plain and sanitizer) runs them with the one
// compiler it has: replays the seed corpus, then feeds seeded random mutations of it for a bounded
// time. It takes libFuzzer's flags, so the same command line runs under real libFuzzer
// (scripts/fuzz.sh):
//
//   fuzz-NAME [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [-dict=FILE] [-timeout=S] PATH...
//
// A PATH that is a folder gives all its files, a file gives itself (to replay a crash). Mutations
// need no coverage feedback: byte and bit changes, insertions and deletions, copies within the
// input, splices with another seed and words of the dictionary. Every input is passed in a buffer
// of its exact size, so that a read past its end meets AddressSanitizer. An input that crashes the
// target, or runs past the time-out, is written to "fuzz-crash-NAME" in the working folder.

#include "zq/number.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// Present when the sanitizers are linked in: called before a sanitizer report ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    double maxTotalTime = 3;
    long long runs = -1; // mutations; -1: until the time is up
    std::uint64_t seed = 1;
    std::size_t maxLen = 4096;
    double timeout = 20;
    std::string dict;
    std::vector<std::string> paths;
};

// What a crash report needs, reachable from a signal handler.
std::string g_crashFile;
const std::uint8_t* volatile g_input = nullptr;
volatile std::size_t g_inputSize = 0;
std::atomic<std::uint64_t> g_execution{0};

void writeCrashInput() {
    static std::atomic<bool> written{false};
    if (written.exchange(true))
        return;
    const int fd = ::open(g_crashFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < g_inputSize) {
            const ssize_t n = ::write(fd, g_input + done, g_inputSize - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    const char prefix[] = "\nfuzz: the failing input is in ";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, sizeof prefix - 1);
    n = ::write(2, g_crashFile.c_str(), g_crashFile.size());
    n = ::write(2, "\n", 1);
}

extern "C" void onFatalSignal(int signal) {
    writeCrashInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::vector<std::string> filesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path().string());
        } else {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "fuzz: cannot read " << path << '\n';
        std::exit(2);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libFuzzer's dictionary: one quoted word a line, optionally named (name="word"); \\, \" and \xAB.
std::vector<Bytes> readDictionary(const std::string& path) {
    std::vector<Bytes> words;
    std::ifstream in(path);
    if (!in) {
        std::cerr << "fuzz: cannot read " << path << '\n';
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find('"');
        const std::size_t last = line.rfind('"');
        if (line.empty() || line[line.find_first_not_of(" \t")] == '#' || first == std::string::npos || last <= first)
            continue;
        Bytes word;
        for (std::size_t i = first + 1; i < last; ++i) {
            if (line[i] == '\\' && i + 1 < last) {
                ++i;
                if (line[i] == 'x' && i + 2 < last && zq::hexDigitValue(line[i + 1]) >= 0 && zq::hexDigitValue(line[i + 2]) >= 0) {
                    word.push_back(static_cast<std::uint8_t>(zq::hexDigitValue(line[i + 1]) * 16 + zq::hexDigitValue(line[i + 2])));
                    i += 2;
                    continue;
                }
            }
            word.push_back(static_cast<std::uint8_t>(line[i]));
        }
        if (!word.empty())
            words.push_back(std::move(word));
    }
    return words;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<Bytes> seeds, std::vector<Bytes> words, std::size_t maxLen)
        : m_random(seed), m_seeds(std::move(seeds)), m_words(std::move(words)), m_maxLen(maxLen) {
        if (m_seeds.empty())
            m_seeds.emplace_back();
    }

    Bytes next() {
        Bytes input = m_seeds[below(m_seeds.size())];
        const std::size_t steps = 1 + below(8);
        for (std::size_t i = 0; i < steps; ++i)
            mutate(input);
        if (input.size() > m_maxLen)
            input.resize(m_maxLen);
        return input;
    }

private:
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(m_random() % n) : 0; }

    std::uint8_t interestingByte() {
        static const char bytes[] = "{}[]\":,\\0-.eE+nulltruefalse/ \t\n\x00\x7f\x80\xff";
        return static_cast<std::uint8_t>(bytes[below(sizeof bytes - 1)]);
    }

    void insert(Bytes& input, const Bytes& piece) {
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)), piece.begin(), piece.end());
    }

    void mutate(Bytes& input) {
        switch (below(9)) {
        case 0: // flip a bit
            if (!input.empty())
                input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1: // any byte
            if (!input.empty())
                input[below(input.size())] = static_cast<std::uint8_t>(m_random());
            break;
        case 2: // a byte that means something to a parser
            if (!input.empty())
                input[below(input.size())] = interestingByte();
            else
                input.push_back(interestingByte());
            break;
        case 3: // insert bytes
            insert(input, Bytes(1 + below(4), interestingByte()));
            break;
        case 4: { // delete a range
            if (input.empty())
                break;
            const std::size_t at = below(input.size());
            const std::size_t n = 1 + below(std::min<std::size_t>(input.size() - at, 16));
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        case 5: { // copy a range of the input into itself (nesting, repetition)
            if (input.empty())
                break;
            const std::size_t at = below(input.size());
            const std::size_t n = 1 + below(input.size() - at);
            insert(input, Bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                input.begin() + static_cast<std::ptrdiff_t>(at + n)));
            break;
        }
        case 6: { // splice with another seed
            const Bytes& other = m_seeds[below(m_seeds.size())];
            if (other.empty())
                break;
            const std::size_t at = below(other.size());
            const std::size_t n = 1 + below(other.size() - at);
            input.resize(below(input.size() + 1));
            input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        default: // a word of the dictionary
            if (!m_words.empty())
                insert(input, m_words[below(m_words.size())]);
            break;
        }
    }

    std::mt19937_64 m_random;
    std::vector<Bytes> m_seeds;
    std::vector<Bytes> m_words;
    std::size_t m_maxLen;
};

// Runs one input from a heap buffer of exactly its size.
void runOne(const Bytes& input) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[input.size()]);
    std::copy(input.begin(), input.end(), buffer.get());
    g_input = buffer.get();
    g_inputSize = input.size();
    g_execution.fetch_add(1, std::memory_order_relaxed);
    LLVMFuzzerTestOneInput(buffer.get(), input.size());
    g_execution.fetch_add(1, std::memory_order_relaxed);
    g_input = nullptr;
    g_inputSize = 0;
}

// An input that runs longer than the time-out counts as a hang.
void watch(double timeout) {
    std::thread([timeout] {
        std::uint64_t seen = g_execution.load();
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::uint64_t now = g_execution.load();
            if (now != seen || now % 2 == 0) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::duration<double>(timeout)) {
                std::cerr << "fuzz: an input ran longer than " << timeout << " s\n";
                writeCrashInput();
                std::_Exit(3);
            }
        }
    }).detach();
}

bool flag(const char* arg, const char* name, std::string& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (flag(argv[i], "-max_total_time", value))
            options.maxTotalTime = std::stod(value);
        else if (flag(argv[i], "-runs", value))
            options.runs = std::stoll(value);
        else if (flag(argv[i], "-seed", value))
            options.seed = std::stoull(value);
        else if (flag(argv[i], "-max_len", value))
            options.maxLen = std::stoull(value);
        else if (flag(argv[i], "-timeout", value))
            options.timeout = std::stod(value);
        else if (flag(argv[i], "-dict", value))
            options.dict = value;
        else if (argv[i][0] == '-')
            std::cerr << "fuzz: ignoring " << argv[i] << '\n';
        else
            options.paths.emplace_back(argv[i]);
    }
    // For longer or other runs by hand without touching the test's command line.
    if (const char* seconds = std::getenv("ZQ_FUZZ_SECONDS"))
        options.maxTotalTime = std::stod(seconds);
    if (const char* seed = std::getenv("ZQ_FUZZ_SEED"))
        options.seed = std::stoull(seed);
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    g_crashFile = "fuzz-crash-" + std::filesystem::path(argv[0]).filename().string();
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        std::signal(signal, onFatalSignal);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(writeCrashInput);
    watch(options.timeout);

    std::vector<Bytes> seeds;
    for (const std::string& file : filesOf(options.paths))
        seeds.push_back(readFile(file));
    const std::vector<Bytes> words = options.dict.empty() ? std::vector<Bytes>{} : readDictionary(options.dict);

    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& seed : seeds)
        runOne(seed);

    Mutator mutator(options.seed, seeds, words, options.maxLen);
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(options.maxTotalTime));
    long long mutations = 0;
    while (options.runs < 0 || mutations < options.runs) {
        // the clock is read every 64 inputs
        if (mutations % 64 == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        runOne(mutator.next());
        ++mutations;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "fuzz: " << seeds.size() << " seeds replayed, " << mutations << " mutations (seed "
              << options.seed << ", " << words.size() << " dictionary words) in " << elapsed << " s\n";
    return 0;
}
