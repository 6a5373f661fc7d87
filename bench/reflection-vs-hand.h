#pragma once

// Reflection against hand-written json-c code doing the same, for one record type: writing (build
// the tree and render the text), reading (parse the text, check every type, fill the record), and
// each without text (build only, fill only), where the reflection's own costs are not hidden behind
// json-c's rendering and parsing. Compare Reflection* with HandWritten* of the same operation.
//
//   const bool registered = zqBench::registerReflectionVsHand<Message, true>(sample, handWrite, handRead);
//
// With Checked, the hand-written writer must give the reflection's text and its reader an equal
// record, or the benchmark is skipped with an error.

#include "zq/json.h"
#include "zq/reflect.h"

#include <benchmark/benchmark.h>
#include <json-c/json_object.h>
#include <json-c/json_tokener.h>

#include <stdexcept>
#include <string>

namespace zqBench {

// Helpers of the hand-written code.

inline void addString(json_object* o, const char* key, const std::string& value) {
    if (!value.empty())
        json_object_object_add(o, key, json_object_new_string_len(value.data(), int(value.size())));
}

// The member, or null when missing; throws when it has another type.
inline json_object* member(json_object* o, const char* key, json_type type) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(o, key, &value) || !value)
        return nullptr;
    if (!json_object_is_type(value, type))
        throw std::runtime_error(key);
    return value;
}

inline void readString(json_object* o, const char* key, std::string& out) {
    if (json_object* v = member(o, key, json_type_string))
        out.assign(json_object_get_string(v), size_t(json_object_get_string_len(v)));
}

// Registers the eight benchmarks; call once, at namespace scope.
template <class T, bool Checked = false>
bool registerReflectionVsHand(T (*sample)(), json_object* (*handWrite)(const T&), T (*handRead)(json_object*)) {
    // Made on first use, inside a benchmark, not during static initialization.
    static T (*const makeSample)() = sample;
    const auto sampleText = [] () -> const std::string& {
        static const std::string text = zq::toJson(zq::toJsonFragment(makeSample()));
        return text;
    };

    benchmark::RegisterBenchmark("ReflectionWrite", [=](benchmark::State& state) {
        const T record = sample();
        for (auto _ : state) {
            std::string text = zq::toJson(zq::toJsonFragment(record));
            benchmark::DoNotOptimize(text);
        }
    });
    benchmark::RegisterBenchmark("HandWrittenWrite", [=](benchmark::State& state) {
        const T record = sample();
        if constexpr (Checked) {
            json_object* o = handWrite(record);
            if (std::string(json_object_to_json_string_ext(o, 0)) != sampleText())
                state.SkipWithError("the hand-written text differs");
            json_object_put(o);
        }
        for (auto _ : state) {
            json_object* o = handWrite(record);
            std::string text = json_object_to_json_string_ext(o, 0);
            json_object_put(o);
            benchmark::DoNotOptimize(text);
        }
    });
    benchmark::RegisterBenchmark("ReflectionRead", [=](benchmark::State& state) {
        const std::string& text = sampleText();
        for (auto _ : state) {
            T record = zq::fromJson<T>(text.c_str());
            benchmark::DoNotOptimize(record);
        }
    });
    benchmark::RegisterBenchmark("HandWrittenRead", [=](benchmark::State& state) {
        const std::string& text = sampleText();
        if constexpr (Checked) {
            json_object* o = json_tokener_parse(text.c_str());
            if (!(handRead(o) == zq::fromJson<T>(text.c_str())))
                state.SkipWithError("the hand-written reader differs");
            json_object_put(o);
        }
        for (auto _ : state) {
            json_object* o = json_tokener_parse(text.c_str());
            T record = handRead(o);
            json_object_put(o);
            benchmark::DoNotOptimize(record);
        }
    });
    benchmark::RegisterBenchmark("ReflectionBuild", [=](benchmark::State& state) {
        const T record = sample();
        for (auto _ : state) {
            zq::JsonFragment fragment = zq::toJsonFragment(record);
            benchmark::DoNotOptimize(fragment);
        }
    });
    benchmark::RegisterBenchmark("HandWrittenBuild", [=](benchmark::State& state) {
        const T record = sample();
        for (auto _ : state) {
            json_object* o = handWrite(record);
            benchmark::DoNotOptimize(o);
            json_object_put(o);
        }
    });
    benchmark::RegisterBenchmark("ReflectionFill", [=](benchmark::State& state) {
        const zq::JsonFragment tree = zq::parseJsonFragment(sampleText().c_str());
        for (auto _ : state) {
            T record = zq::fromJson<T>(tree.get());
            benchmark::DoNotOptimize(record);
        }
    });
    benchmark::RegisterBenchmark("HandWrittenFill", [=](benchmark::State& state) {
        const zq::JsonFragment tree = zq::parseJsonFragment(sampleText().c_str());
        for (auto _ : state) {
            T record = handRead(tree.get());
            benchmark::DoNotOptimize(record);
        }
    });
    return true;
}

} // namespace zqBench
