#include "common/outcomes.hpp"

#include <charconv>
#include <string_view>

namespace kiv {

const char* to_string(SendStatus status) {
    switch (status) {
    case SendStatus::Sent:
        return "sent";
    case SendStatus::Queued:
        return "queued";
    case SendStatus::NoPerch:
        return "no_perch";
    case SendStatus::EmptyMessage:
        return "empty_message";
    }
    return "unknown";
}

const char* to_string(RingStatus status) {
    switch (status) {
    case RingStatus::SentAndReplied:
        return "sent_and_replied";
    case RingStatus::Queued:
        return "queued";
    case RingStatus::NoPerch:
        return "no_perch";
    case RingStatus::EmptyMessage:
        return "empty_message";
    }
    return "unknown";
}

const char* to_string(StopMode mode) {
    switch (mode) {
    case StopMode::Single:
        return "single";
    case StopMode::All:
        return "all";
    }
    return "unknown";
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case 0x08:
            out.append("\\b");
            break;
        case 0x09:
            out.append("\\t");
            break;
        case 0x0A:
            out.append("\\n");
            break;
        case 0x0C:
            out.append("\\f");
            break;
        case 0x0D:
            out.append("\\r");
            break;
        default:
            out.append("\\u00");
            out.push_back(k_hex[byte >> 4]);
            out.push_back(k_hex[byte & 0x0F]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

namespace {

// Appends JSON text to one string; texts are written by append_json_string.
class JsonWriter {
public:
    explicit JsonWriter(std::size_t reserve) { m_out.reserve(reserve); }

    void raw(std::string_view text) { m_out.append(text); }
    void raw(char c) { m_out.push_back(c); }

    void string(std::string_view text) { append_json_string(m_out, text); }

    void boolean(bool value) { m_out.append(value ? "true" : "false"); }

    void number(std::uint64_t value) {
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        (void)ec; // 24 bytes always hold a 64-bit value
        m_out.append(buffer, end);
    }

    // `"name":`, preceded by "," for every member but the first of an object.
    void key(std::string_view name, bool first = false) {
        if (!first) {
            m_out.push_back(',');
        }
        m_out.push_back('"');
        m_out.append(name);
        m_out.append("\":");
    }

    template <class Range, class Fn>
    void array(const Range& items, Fn&& write_item) {
        m_out.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) {
                m_out.push_back(',');
            }
            first = false;
            write_item(*this, item);
        }
        m_out.push_back(']');
    }

    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

void write_perch(JsonWriter& w, const PerchInfo& info) {
    w.raw('{');
    w.key("id", true);
    w.string(info.id);
    w.key("pending");
    w.number(info.pending);
    w.key("state");
    w.string(info.state);
    w.key("online");
    w.boolean(info.online);
    w.key("is_live");
    w.boolean(info.is_live);
    w.raw('}');
}

void write_check(JsonWriter& w, const DoctorCheck& check) {
    w.raw('{');
    w.key("name", true);
    w.string(check.name);
    w.key("status");
    w.string(check.status);
    w.key("detail");
    w.string(check.detail);
    w.raw('}');
}

} // namespace

std::string to_json(const SendOutcome& outcome) {
    JsonWriter w(48 + outcome.target.size());
    w.raw('{');
    w.key("target", true);
    w.string(outcome.target);
    w.key("status");
    w.string(to_string(outcome.status));
    w.key("queued");
    w.boolean(outcome.queued);
    w.raw('}');
    return w.take();
}

std::string to_json(const RingOutcome& outcome) {
    JsonWriter w(64 + outcome.target.size() + (outcome.reply ? outcome.reply->size() : 0));
    w.raw('{');
    w.key("target", true);
    w.string(outcome.target);
    w.key("status");
    w.string(to_string(outcome.status));
    w.key("reply");
    if (outcome.reply) {
        w.string(*outcome.reply);
    } else {
        w.raw("null");
    }
    w.raw('}');
    return w.take();
}

std::string to_json(const WhoamiOutcome& outcome) {
    JsonWriter w(32 + outcome.kiv_id.size());
    w.raw('{');
    w.key("kiv_id", true);
    w.string(outcome.kiv_id);
    w.key("is_live");
    w.boolean(outcome.is_live);
    w.raw('}');
    return w.take();
}

std::string to_json(const ListOutcome& outcome) {
    JsonWriter w(32 + 96 * (outcome.online.size() + outcome.offline.size()));
    w.raw('{');
    w.key("online", true);
    w.array(outcome.online, write_perch);
    w.key("offline");
    w.array(outcome.offline, write_perch);
    w.raw('}');
    return w.take();
}

std::string to_json(const StopOutcome& outcome) {
    JsonWriter w(32 + 24 * outcome.stopped.size());
    w.raw('{');
    w.key("stopped", true);
    w.array(outcome.stopped, [](JsonWriter& out, const std::string& id) { out.string(id); });
    w.key("mode");
    w.string(to_string(outcome.mode));
    w.raw('}');
    return w.take();
}

std::string to_json(const DoctorOutcome& outcome) {
    JsonWriter w(64 + 96 * outcome.checks.size());
    w.raw('{');
    w.key("checks", true);
    w.array(outcome.checks, write_check);
    w.key("pass_count");
    w.number(outcome.pass_count);
    w.key("warn_count");
    w.number(outcome.warn_count);
    w.key("fail_count");
    w.number(outcome.fail_count);
    w.raw('}');
    return w.take();
}

} // namespace kiv
