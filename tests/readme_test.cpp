// The README's examples, run against the built kiv, so that the README cannot drift from the
// program. A fenced `console` block right after a line `<!-- check: NAME -->` is checked; the
// blocks of one NAME run in order on one fresh temporary nuk home. In a block:
//   `# terminal N`       (first line) the terminal the block is typed in; the default is "1"
//   `$ kiv ARGUMENTS`    a command, its words split as a POSIX shell does with quotes
//   output lines         what it prints, standard error's lines first, then standard output's
//   `# exit status N`    its exit status; 0 when not given
//   `^C`                 Ctrl-C ends it
//   `# ...`, blank       comments for the reader
// `kiv listen` runs in the background of its terminal: the next commands run once it listens,
// and it is stopped (Ctrl-C) and checked when its terminal is used again or the group ends.
// Port numbers and `created_at` times vary from run to run and are compared as placeholders.
#include "common/files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_nuk_home.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: kiv starts slowly under Wine and on a busy machine.
constexpr auto k_limit = 60s;

struct Command {
    std::size_t line = 0; // in README.md, for the failure message
    std::vector<std::string> words;
    std::vector<std::string> output;
    int exit_code = 0;
    bool interrupted = false; // ended by Ctrl-C
};

struct Block {
    std::string terminal = "1";
    std::vector<Command> commands;
};

struct Group {
    std::string name;
    std::vector<Block> blocks;
};

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string line(text.substr(start, end - start));
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The words of a command line as a POSIX shell splits them: blanks separate, '...' keeps all,
// "..." keeps all but \" and \\. Anything else a shell would expand is refused, so that the
// README shows only what the check runs.
std::optional<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                } else if (line[i] == '$' || line[i] == '`') {
                    return std::nullopt;
                }
                word += line[i];
            }
            if (i >= line.size()) {
                return std::nullopt;
            }
        } else if (std::string_view("$`|&;<>()*?[]~#\\").find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            word += c;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

// The checked groups of the README, in order of their first block.
std::vector<Group> checked_groups(const std::string& readme) {
    std::vector<Group> groups;
    const std::vector<std::string> lines = lines_of(readme);
    const std::regex marker(R"(<!-- check: ([a-z0-9-]+) -->)");
    const std::regex exit_line(R"(# exit status (\d+))");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(lines[i], match, marker)) {
            continue;
        }
        const std::string name = match[1];
        EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1] == "```console")
            << "README.md:" << i + 2 << ": a checked block is a ```console block";
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.name == name; });
        if (group == groups.end()) {
            groups.push_back({name, {}});
            group = groups.end() - 1;
        }
        Block block;
        for (i += 2; i < lines.size() && lines[i] != "```"; ++i) {
            const std::string& line = lines[i];
            std::smatch exit_match;
            if (line.starts_with("# terminal ") && block.commands.empty()) {
                block.terminal = line.substr(11);
            } else if (line.starts_with("$ ")) {
                const auto words = split_words(std::string_view(line).substr(2));
                EXPECT_TRUE(words && !words->empty() && words->front() == "kiv")
                    << "README.md:" << i + 1 << ": not a plain kiv command: " << line;
                Command command;
                command.line = i + 1;
                command.words = words.value_or(std::vector<std::string>{});
                block.commands.push_back(std::move(command));
            } else if (block.commands.empty() || line.empty()) {
                EXPECT_TRUE(line.empty() || line.starts_with("# "))
                    << "README.md:" << i + 1 << ": output before any command: " << line;
            } else if (std::regex_match(line, exit_match, exit_line)) {
                block.commands.back().exit_code = std::stoi(exit_match[1]);
            } else if (line == "^C") {
                block.commands.back().interrupted = true;
            } else if (!line.starts_with("# ")) {
                block.commands.back().output.push_back(line);
            }
        }
        group->blocks.push_back(std::move(block));
    }
    return groups;
}

// What varies between runs, made the same in the README's lines and in the program's.
std::string normalized(const std::string& line) {
    static const std::regex port(R"(127\.0\.0\.1:\d+)");
    static const std::regex created(R"("created_at":\d+)");
    return std::regex_replace(std::regex_replace(line, port, "127.0.0.1:PORT"), created,
                              "\"created_at\":TIME");
}

std::vector<std::string> normalized(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        out.push_back(normalized(line));
    }
    return out;
}

std::string shown(const Command& command) {
    std::string text = "README.md:" + std::to_string(command.line) + ":";
    for (const std::string& word : command.words) {
        text += " " + word;
    }
    return text;
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + k_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A command left running in a terminal.
struct Running {
    Command command;
    test::Process process;
};

// Wine's table of connections names no owner, so there a listener says once that it serves
// every local connection; neither Windows nor Linux prints that line, and the README shows
// neither.
bool wine_only_note(const std::string& line) {
    return test::under_wine() &&
           line.starts_with("kiv: this system's table of connections names no owner");
}

void check_output(const Command& command, const std::string& err, const std::string& out,
                  std::optional<int> exit_code) {
    std::vector<std::string> printed = lines_of(err);
    std::erase_if(printed, wine_only_note);
    for (std::string& line : lines_of(out)) {
        printed.push_back(std::move(line));
    }
    EXPECT_EQ(normalized(printed), normalized(command.output)) << shown(command);
    EXPECT_EQ(exit_code, command.exit_code) << shown(command) << "\n" << err;
}

// Ctrl-C, once what the README shows has come, then the check.
void finish(Running& running) {
    const Command& command = running.command;
    const std::size_t expected = command.output.size();
    wait_until([&] {
        auto err = lines_of(running.process.err());
        std::erase_if(err, wine_only_note);
        return err.size() + lines_of(running.process.out()).size() >= expected;
    });
    if (command.interrupted) {
        EXPECT_TRUE(running.process.request_stop(test::StopRequest::Interrupt)) << shown(command);
    }
    const auto exit = running.process.wait(k_limit);
    EXPECT_TRUE(exit) << shown(command) << " did not end";
    check_output(command, running.process.err(), running.process.out(), test::code_of(exit));
}

void run_group(const Group& group, const fs::path& outputs) {
    std::map<std::string, Running> running;
    int started = 0;
    for (const Block& block : group.blocks) {
        // A terminal that is typed in again has had its command ended first.
        if (const auto found = running.find(block.terminal); found != running.end()) {
            finish(found->second);
            running.erase(found);
        }
        for (const Command& command : block.commands) {
            const std::vector<std::string> arguments(command.words.begin() + 1,
                                                     command.words.end());
            if (!arguments.empty() && arguments.front() == "listen") {
                ASSERT_FALSE(running.contains(block.terminal))
                    << shown(command) << ": the terminal is busy";
                auto process =
                    test::start_kiv(arguments, outputs, group.name + std::to_string(++started));
                ASSERT_TRUE(process) << process.error().message;
                // The next command is typed once it listens, as a person waits for its line.
                EXPECT_TRUE(wait_until([&] {
                    auto err = lines_of(process->err());
                    std::erase_if(err, wine_only_note);
                    return !err.empty();
                })) << shown(command)
                    << " did not start listening";
                running.emplace(block.terminal, Running{command, std::move(*process)});
                continue;
            }
            const auto run = test::run_process(test::kiv_program(), arguments, "", {}, k_limit);
            ASSERT_TRUE(run) << shown(command) << ": " << run.error().message;
            check_output(command, run->err, run->out, run->exit_code);
        }
    }
    for (auto& [terminal, each] : running) {
        finish(each);
    }
}

TEST(Readme, ExamplesPrintWhatTheReadmeShows) {
    KIV_SKIP_WITHOUT_PROGRAM();
    const auto readme = read_file(fs::path(KIV_SOURCE_DIR) / "README.md");
    ASSERT_TRUE(readme) << readme.error().message;
    const std::vector<Group> groups = checked_groups(*readme);
    // The walk-through, inbox, list and doctor at least.
    std::set<std::string> commands;
    for (const Group& group : groups) {
        for (const Block& block : group.blocks) {
            for (const Command& command : block.commands) {
                commands.insert(command.words.size() > 1 ? command.words[1] : "");
            }
        }
    }
    for (const char* command : {"listen", "send", "list", "inbox", "doctor"}) {
        EXPECT_TRUE(commands.contains(command)) << "README.md checks no kiv " << command;
    }
    // The README's examples run outside an agent session.
    const test::ScopedEnv kiv_id("KIV", std::nullopt);
    const test::ScopedEnv live("LIVE", std::nullopt);
    for (const Group& group : groups) {
        SCOPED_TRACE("README.md, check: " + group.name);
        const test::TempNukHome home;
        const fs::path outputs = home.path() / ".readme-check";
        fs::create_directories(outputs);
        run_group(group, outputs);
    }
}

// The splitting is the shell's, so that a command copied from the README does the same there.
TEST(Readme, CommandWordsSplitAsAShellSplitsThem) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(split_words("kiv send alice \"hello, alice\" --from bob"),
              (Words{"kiv", "send", "alice", "hello, alice", "--from", "bob"}));
    EXPECT_EQ(split_words("kiv  send 'a \"b\"' \"c \\\"d\\\" \\\\\""),
              (Words{"kiv", "send", "a \"b\"", "c \"d\" \\"}));
    EXPECT_EQ(split_words("kiv send a\"b c\"d"), (Words{"kiv", "send", "ab cd"}));
    for (const char* refused : {"kiv send a \"$HOME\"", "kiv list | head", "kiv send a 'b",
                                "kiv send a *", "kiv send a \"b", "kiv send a $'b'"}) {
        EXPECT_EQ(split_words(refused), std::nullopt) << refused;
    }
}

} // namespace
} // namespace kiv
