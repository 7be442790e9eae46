// The printer driven by an output whose every write the test scripts: it takes the lines at once,
// holds them until released, takes part of them and fails, or fails. Each case ends with the
// output and the spool reconciled: every message delivered once, as one whole line on the output
// or one row in the spool, never both and never twice.
#include "agent/printer.hpp"

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/temp_nuk_home.hpp"
#include "support/traffic.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Every wait of the test is bounded by this; a case that meets it has failed.
constexpr auto k_bound = 20s;
// Short, so that the cases that want a message kept wait briefly for it.
constexpr auto k_short_settle = 100ms;
// Long, so that only a stop keeps what a held write holds.
constexpr auto k_long_settle = 120s;

constexpr const char* k_perch = "printed";
constexpr const char* k_sender = "s";

// What one write does: take the lines, hold them until released, take part of them and fail,
// or fail at once.
enum class Write : std::uint8_t { Take, Hold, Cut, Fail };

class ScriptedOutput final : public LineOutput {
public:
    explicit ScriptedOutput(std::vector<Write> script) : m_script(std::move(script)) {}

    Result<void> write(std::string_view lines) override {
        std::unique_lock lock(m_mutex);
        const std::size_t index = m_begun++;
        Write how = index < m_script.size() ? m_script[index] : Write::Take;
        m_changed.notify_all();
        if (how == Write::Hold) {
            // Bounded as well: a test that never releases it sees the write fail.
            m_changed.wait_for(lock, k_bound, [this] { return m_release || m_closed; });
            how = m_closed ? Write::Fail : m_release.value_or(Write::Fail);
            m_release.reset();
        }
        Result<void> result;
        if (how == Write::Take) {
            m_text.append(lines);
        } else {
            if (how == Write::Cut) {
                m_text.append(lines.substr(0, lines.size() / 2));
            }
            result = make_error("the reader went away");
        }
        ++m_ended;
        m_changed.notify_all();
        return result;
    }

    // Ends the write being held as `how`.
    void release(Write how) {
        std::lock_guard lock(m_mutex);
        m_release = how;
        m_changed.notify_all();
    }
    // Every held write, now and later, fails.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool wait_begun(std::size_t writes) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_bound, [&] { return m_begun >= writes; });
    }
    bool wait_ended(std::size_t writes) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_bound, [&] { return m_ended >= writes; });
    }

    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    const std::vector<Write> m_script; // one entry per write; later writes take
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_begun = 0;
    std::size_t m_ended = 0;
    std::optional<Write> m_release;
    bool m_closed = false;
    std::string m_text;
};

// Notes about the spool; none are expected.
class NoteOutput final : public LineOutput {
public:
    Result<void> write(std::string_view lines) override {
        std::lock_guard lock(m_mutex);
        m_text.append(lines);
        return {};
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// The answers the printer gave each frame, by name.
class Answers {
public:
    Settle settle_for(const std::string& name) {
        return Settle([this, name](bool taken) {
            std::lock_guard lock(m_mutex);
            m_given[name].push_back(taken);
            m_changed.notify_all();
        });
    }
    bool wait(const std::string& name) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_bound, [&] { return m_given.contains(name); });
    }
    std::vector<bool> given(const std::string& name) {
        std::lock_guard lock(m_mutex);
        const auto found = m_given.find(name);
        return found == m_given.end() ? std::vector<bool>{} : found->second;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<bool>> m_given;
};

// One step of a case.
enum class Do : std::uint8_t {
    Frame,        // the frame `name` comes
    Start,        // the printer starts
    Began,        // wait: `writes` writes have begun
    Answered,     // wait: the frame `name` has its answer
    Release,      // the held write ends as `how`
    Ended,        // wait: `writes` writes have ended
    Failed,       // wait: the printer has seen its output fail
    CountReached, // wait: the printer has put out its count
    SpoolChanged, // the spool's hint changed, as the listener says
    ShutDown,     // the owner shuts the printer down
};
struct Step {
    Do what = Do::Start;
    std::string name = {};
    std::size_t writes = 0;
    Write how = Write::Take;
};
Step frame(std::string name) {
    return {.what = Do::Frame, .name = std::move(name)};
}
Step answered(std::string name) {
    return {.what = Do::Answered, .name = std::move(name)};
}
Step began(std::size_t writes) {
    return {.what = Do::Began, .writes = writes};
}
Step ended(std::size_t writes) {
    return {.what = Do::Ended, .writes = writes};
}
Step release(Write how) {
    return {.what = Do::Release, .how = how};
}
const Step start{.what = Do::Start};
const Step failed{.what = Do::Failed};
const Step count_reached{.what = Do::CountReached};
const Step spool_changed{.what = Do::SpoolChanged};
const Step shut_down{.what = Do::ShutDown};

// Where a message must be once the printer is gone.
enum class Lands : std::uint8_t {
    TcpLine,   // a whole line as the frame came
    SpoolLine, // a whole line as a spool row, after it was kept
    Line,      // a whole line either way
    Row,       // one row in the spool, not a whole line
    Refused,   // nowhere: its frame was refused, the sender keeps it
};

struct Case {
    const char* name = "";
    std::vector<std::string> waiting = {}; // spool rows before the start, in order
    std::vector<Write> script = {};
    std::chrono::milliseconds settle = k_short_settle;
    std::optional<std::size_t> count = std::nullopt;
    std::vector<Step> steps = {};
    std::map<std::string, Lands> expect = {};
    std::string cut = {}; // the message whose line is left cut at the end of the output
};

// The case's name, not its bytes, in a failure's report.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<Case> cases() {
    using enum Lands;
    return {
        {.name = "TakesAtOnce",
         .waiting = {"R"},
         .steps = {frame("A"), start, frame("B"), ended(3), shut_down},
         .expect = {{"R", Line}, {"A", Line}, {"B", Line}}},
        // The copy kept while the line was held goes when the write ends; B, kept meanwhile,
        // comes out of the spool after it.
        {.name = "StallsPastTheSettleLimitThenTakes",
         .script = {Write::Hold},
         .steps = {frame("A"), start, began(1), answered("A"), frame("B"), answered("B"),
                   release(Write::Take), spool_changed, ended(2), shut_down},
         .expect = {{"A", Line}, {"B", SpoolLine}}},
        // The reader stalls, then goes away in the middle of the line: its copy stands for it.
        {.name = "StallsPastTheSettleLimitThenFails",
         .script = {Write::Hold},
         .steps = {frame("A"), start, began(1), answered("A"), frame("B"), answered("B"),
                   release(Write::Cut), failed, frame("C"), shut_down},
         .expect = {{"A", Row}, {"B", Row}, {"C", Refused}},
         .cut = "A"},
        // The row that waited is cut and goes back with its id; the frames behind it are stored.
        {.name = "FailsInTheMiddleOfALine",
         .waiting = {"R"},
         .script = {Write::Cut},
         .steps = {frame("A"), frame("B"), start, failed, shut_down},
         .expect = {{"R", Row}, {"A", Row}, {"B", Row}},
         .cut = "R"},
        {.name = "StallsAcrossAStopThenTakes",
         .script = {Write::Hold},
         .settle = k_long_settle,
         .steps = {frame("A"), start, began(1), frame("B"), shut_down, release(Write::Take)},
         .expect = {{"A", TcpLine}, {"B", Row}}},
        {.name = "StallsAcrossAStopThenFails",
         .script = {Write::Hold},
         .settle = k_long_settle,
         .steps = {frame("A"), start, began(1), frame("B"), shut_down, release(Write::Fail)},
         .expect = {{"A", Row}, {"B", Row}}},
        // Kept by the clock first, then the stop: the stop keeps no second copy.
        {.name = "StallsPastTheSettleLimitAndAcrossAStopThenFails",
         .script = {Write::Hold},
         .steps = {frame("A"), start, began(1), answered("A"), frame("B"), shut_down,
                   release(Write::Cut)},
         .expect = {{"A", Row}, {"B", Row}},
         .cut = "A"},
        {.name = "StallsPastTheSettleLimitAndAcrossAStopThenTakes",
         .script = {Write::Hold},
         .steps = {frame("A"), start, began(1), answered("A"), frame("B"), shut_down,
                   release(Write::Take)},
         .expect = {{"A", Line}, {"B", Row}}},
        // The last counted line stalls and is kept; once it is written its copy goes, and
        // what was kept behind it stays in the spool.
        {.name = "StallsAcrossTheEndOfACount",
         .waiting = {"R"},
         .script = {Write::Take, Write::Hold},
         .count = 2,
         .steps = {frame("A"), start, began(2), answered("A"), frame("B"), answered("B"),
                   release(Write::Take), count_reached, frame("C"), shut_down},
         .expect = {{"R", SpoolLine}, {"A", Line}, {"B", Row}, {"C", Refused}}},
    };
}

std::string body_of(const std::string& name) {
    return "message " + name;
}

// One whole line of the output.
struct PrintedLine {
    std::string via;
    std::optional<std::int64_t> id;
    std::string body;
};

class PrinterCases : public test::NukHomeTest, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        // A case that failed midway leaves nothing running behind it.
        if (m_out) {
            m_out->close();
        }
        m_printer.reset();
        EXPECT_TRUE(printer_gone());
    }

    // The printer's threads, a writer left behind included, have all ended: none holds the
    // output any more.
    bool printer_gone() {
        return !m_out || test::wait_until([this] { return m_out.use_count() == 1; }, k_bound);
    }

    void run(const Step& step) {
        switch (step.what) {
        case Do::Frame:
            ASSERT_TRUE(m_printer);
            m_printer->on_frame({}, k_sender, body_of(step.name), m_answers.settle_for(step.name));
            break;
        case Do::Start:
            m_printer->start();
            break;
        case Do::Began:
            ASSERT_TRUE(m_out->wait_begun(step.writes)) << "write " << step.writes;
            break;
        case Do::Answered:
            ASSERT_TRUE(m_answers.wait(step.name)) << step.name << " was never answered";
            break;
        case Do::Release:
            m_out->release(step.how);
            break;
        case Do::Ended:
            ASSERT_TRUE(m_out->wait_ended(step.writes)) << "write " << step.writes;
            break;
        case Do::Failed:
            ASSERT_TRUE(test::wait_until([this] { return m_printer->output_failed(); }, k_bound));
            break;
        case Do::CountReached:
            ASSERT_TRUE(test::wait_until([this] { return m_printer->count_reached(); }, k_bound));
            break;
        case Do::SpoolChanged:
            m_printer->spool_changed();
            break;
        case Do::ShutDown:
            m_printer->shut_down();
            m_printer.reset();
            break;
        }
    }

    std::unique_ptr<agent::Printer> m_printer;
    std::shared_ptr<ScriptedOutput> m_out;
    std::shared_ptr<NoteOutput> m_notes = std::make_shared<NoteOutput>();
    Answers m_answers;
};

TEST_P(PrinterCases, DeliversEveryMessageOnce) {
    using enum Lands;
    const Case& c = GetParam();
    std::map<std::string, SpoolMessage> waiting;
    for (const std::string& name : c.waiting) {
        ASSERT_TRUE(queue_message(k_perch, k_sender, body_of(name), kivery_dir()));
        const auto rows = peek_pending(k_perch, kivery_dir());
        ASSERT_TRUE(rows && !rows->empty());
        waiting.emplace(name, rows->back());
    }
    m_out = std::make_shared<ScriptedOutput>(c.script);
    m_printer = std::make_unique<agent::Printer>(
        k_perch, kivery_dir(), m_out, m_notes,
        agent::PrinterOptions{.settle_limit = c.settle, .count = c.count});
    for (const Step& step : c.steps) {
        ASSERT_NO_FATAL_FAILURE(run(step));
    }
    ASSERT_FALSE(m_printer) << "the case never shut the printer down";
    ASSERT_TRUE(printer_gone()) << "a writer left behind never ended";

    // The output: whole lines, then what a failing write cut short.
    const std::string text = m_out->text();
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    const std::string cut = text.substr(whole);
    std::vector<PrintedLine> lines;
    std::istringstream in(text.substr(0, whole));
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(json.is_object()) << line;
        ASSERT_EQ(json.value("from", ""), k_sender) << line;
        lines.push_back(
            {json.value("via", ""),
             json.contains("id") ? std::optional(json["id"].get<std::int64_t>()) : std::nullopt,
             json.value("body", "")});
    }
    const auto rows = peek_pending(k_perch, kivery_dir());
    ASSERT_TRUE(rows) << rows.error().message;

    std::ostringstream reconciled;
    std::size_t expected_lines = 0;
    std::size_t expected_rows = 0;
    for (const auto& [name, lands] : c.expect) {
        SCOPED_TRACE("message " + name);
        const std::string body = body_of(name);
        std::vector<PrintedLine> its_lines;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(its_lines),
                     [&](const PrintedLine& line) { return line.body == body; });
        std::vector<SpoolMessage> its_rows;
        std::copy_if(rows->begin(), rows->end(), std::back_inserter(its_rows),
                     [&](const SpoolMessage& row) { return row.body == body; });
        const auto was_waiting = waiting.find(name);
        const bool is_frame = was_waiting == waiting.end();
        const std::vector<bool> answers = m_answers.given(name);
        if (lands == Refused) {
            EXPECT_TRUE(its_lines.empty() && its_rows.empty());
            EXPECT_EQ(answers, std::vector<bool>{false});
            reconciled << name << " refused; ";
            continue;
        }
        if (is_frame) {
            EXPECT_EQ(answers, std::vector<bool>{true}) << "a frame settled once, as taken";
        }
        if (lands == Row) {
            ++expected_rows;
            EXPECT_TRUE(its_lines.empty()) << "a whole line beside its row";
            ASSERT_EQ(its_rows.size(), 1u);
            if (!is_frame) {
                EXPECT_EQ(its_rows[0].id, was_waiting->second.id) << "put back with its id";
            }
            reconciled << name << " row " << its_rows[0].id << "; ";
            continue;
        }
        ++expected_lines;
        EXPECT_TRUE(its_rows.empty()) << "a row beside its whole line";
        ASSERT_EQ(its_lines.size(), 1u);
        const PrintedLine& line = its_lines[0];
        if (lands == TcpLine || lands == SpoolLine) {
            EXPECT_EQ(line.via, lands == TcpLine ? "tcp" : "spool");
        }
        EXPECT_EQ(line.id.has_value(), line.via == "spool");
        if (!is_frame && line.via == "spool") {
            EXPECT_EQ(line.id, was_waiting->second.id) << "printed with its id";
        }
        reconciled << name << " " << line.via << " line"
                   << (line.id ? " " + std::to_string(*line.id) : "") << "; ";
    }
    EXPECT_EQ(lines.size(), expected_lines) << "lines of no expected message:\n" << text;
    EXPECT_EQ(rows->size(), expected_rows) << "rows of no expected message";
    // A row's id stands for one message: no id both printed and waiting, or waiting twice.
    std::set<std::int64_t> ids;
    for (const PrintedLine& line : lines) {
        if (line.id) {
            EXPECT_TRUE(ids.insert(*line.id).second) << "id " << *line.id;
        }
    }
    for (const SpoolMessage& row : *rows) {
        EXPECT_TRUE(ids.insert(row.id).second) << "id " << row.id;
    }

    if (c.cut.empty()) {
        EXPECT_EQ(cut, "");
    } else {
        // Cut as the frame came, or as the row it was kept in (and is again).
        std::vector<std::string> full{tcp_line(k_sender, body_of(c.cut))};
        for (const SpoolMessage& row : *rows) {
            if (row.body == body_of(c.cut)) {
                full.push_back(spool_line(row));
            }
        }
        EXPECT_TRUE(std::ranges::any_of(full,
                                        [&](const std::string& line) {
                                            return !cut.empty() && cut.size() < line.size() &&
                                                   line.starts_with(cut);
                                        }))
            << "cut: " << cut;
        reconciled << c.cut << " cut on the output (" << cut.size() << " bytes)";
    }
    EXPECT_EQ(m_notes->text(), "");
    RecordProperty("reconciled", reconciled.str());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterCases, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kiv
