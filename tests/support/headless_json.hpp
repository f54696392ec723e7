#pragma once

// nlohmann views of headless invocations and answers, for tests that build
// their arguments and compare their answers as JSON.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/codec.hpp"
#include "support/headless.hpp"

namespace wrenfold::testing {

// One input line of the headless runner.
inline std::string invocation(int id, const std::string& cmd, const nlohmann::json& args) {
    return nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

inline nlohmann::json as_json(const json::Value& v) {
    return nlohmann::json::parse(json::to_text(v));
}

// The "ok" value of invocation `id`, or a "not ok: …" text that names its error.
inline nlohmann::json ok_json(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    const auto* v = a ? a->find("ok") : nullptr;
    return v ? as_json(*v) : nlohmann::json("not ok: " + (a ? json::to_text(*a) : std::string("no answer")));
}

}  // namespace wrenfold::testing
