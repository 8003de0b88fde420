/*
 * Turns what a command produced into the text that resolves or rejects its call. Both forms of
 * json_answer put kJsonError before a failure, while reply_settings passes an error on unchanged.
 * deliver hands the finished answer to the Reply.
 */
#include "shell/commands/answer.hpp"

namespace loam_lib {
namespace {

// nlohmann's message without its "[json.exception.type_error.316] " tag.
std::string writer_message(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // The text is cut only when both the tag's opening and its closing bracket are found; otherwise
  // it stays whole.
  if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

Answer json_answer(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return loam_core::fail(std::string(kJsonError) + writer_message(e));
  }
}

Answer json_answer(const loam_core::Result<nlohmann::ordered_json>& value) {
  if (!value) return loam_core::fail(std::string(kJsonError) + value.error());
  return json_answer(*value);
}

void deliver(Reply& reply, Answer answer) {
  if (answer) {
    reply.resolve(std::move(*answer));
  } else {
    reply.reject(std::move(answer.error()));
  }
}

Answer reply_settings(const loam_core::Result<loam_core::settings::Settings>& settings) {
  if (!settings) return loam_core::fail(settings.error());
  return loam_core::settings::to_json(*settings);
}

}  // namespace loam_lib
