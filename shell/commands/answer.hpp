#pragma once
// A command's answer: a JSON value written compactly, or the text the call is rejected with.
#include <string>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"

namespace loam_lib {

// JSON text, or the rejection text.
using Answer = loam_core::Result<std::string>;

inline constexpr std::string_view kNull = "null";
// The start of the rejection of an answer that cannot be written as JSON.
inline constexpr std::string_view kJsonError = "JSON error: ";

// The value as compact JSON; a value that cannot be written (a text that is not UTF-8) gives
// "JSON error: " and the writer's message.
Answer json_answer(const nlohmann::ordered_json& value);

// json_answer of a value that could not even be built: its error is a writing error too.
Answer json_answer(const loam_core::Result<nlohmann::ordered_json>& value);

// Resolves or rejects the reply.
void deliver(Reply& reply, Answer answer);

// The answer of get_settings, set_settings and set_choice: the settings as settings.json holds
// them (compact), or the error text.
Answer reply_settings(const loam_core::Result<loam_core::settings::Settings>& settings);

}  // namespace loam_lib
