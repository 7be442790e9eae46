// Editing an agent CLI's JSON settings file: kiv's own entries are put in or taken out, and
// everything else of the user's stays as it was, in its order and layout.

#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace kiv::setup {

using Json = nlohmann::ordered_json;

// The document of a settings file's `text`: white space alone (or nothing) is an empty object.
// Fails, naming `file`, for text that is not one JSON object.
Result<Json> parse_settings(std::string_view text, std::string_view file);

// `doc` as the text of `original` edited: every value the edit left as it was keeps its text
// byte for byte, with the white space around it; what is new is laid out as the file is (its
// indent, its spacing on one line, its line ends). A new file gets two spaces and a final line
// feed.
std::string settings_text(const Json& doc, std::string_view original);

// True for a command line that runs kiv's `subcommand` ("hook"): its first word names a program
// called kiv (kiv.exe), quoted or not, with any path.
bool is_kiv_command(std::string_view command, std::string_view subcommand);

// Server `kiv` in the object `doc[key]`: replaced where it is, or added at its end.
Result<void> put_mcp_server(Json& doc, std::string_view key, const Json& entry);
// Takes server `kiv` out of `doc[key]`; an object left empty by that goes too.
void remove_mcp_server(Json& doc, std::string_view key);

// Hooks in the form `{"hooks": {EVENT: [{"matcher": ..., "hooks": [HOOK, ...]}, ...]}}`: for each
// of `events`, kiv's hook (recognised by its command) is replaced by `hook` where it is, or a
// group holding `hook` is added at the event's end. kiv's hooks of other events are taken out.
Result<void> put_grouped_hooks(Json& doc, std::span<const std::string_view> events,
                               const Json& hook);
// Takes every kiv hook out; groups, events and the "hooks" object left empty by that go too.
void remove_grouped_hooks(Json& doc);

} // namespace kiv::setup
