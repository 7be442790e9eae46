// Every outcome record is written as compact JSON that parses, with its members in declaration
// order, and every text comes back byte for byte.
//
// Bytes from 0x80 up are copied unchanged, so a text that is not valid UTF-8 makes the
// document invalid exactly inside that string. When any text is invalid, such bytes are
// masked in the document and in the expected texts alike before parsing: anything else out
// of place still fails.

#include "common/outcomes.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utf8.h>
#include <vector>

using namespace kiv;
using Json = nlohmann::ordered_json;

namespace {

void require(bool ok, const char* what, const std::string& document) {
    if (!ok) {
        std::fprintf(stderr, "to_json: %s\ndocument: %s\n", what, document.c_str());
        std::abort();
    }
}

std::string mask_high_bytes(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = 'x';
        }
    }
    return text;
}

// Builds one record from the input and remembers whether all its texts are valid UTF-8.
class Builder {
public:
    explicit Builder(FuzzedDataProvider& data) : m_data(data) {}

    std::string text() {
        std::string value = m_data.ConsumeRandomLengthString(48);
        m_all_valid = m_all_valid && utf8::is_valid(value.begin(), value.end());
        return value;
    }
    std::size_t count() { return m_data.ConsumeIntegralInRange<std::size_t>(0, 4); }
    std::uint8_t pick(std::uint8_t last) {
        return m_data.ConsumeIntegralInRange<std::uint8_t>(0, last);
    }
    bool flag() { return m_data.ConsumeBool(); }
    template <class T>
    T number() {
        return m_data.ConsumeIntegral<T>();
    }
    bool all_valid() const { return m_all_valid; }

private:
    FuzzedDataProvider& m_data;
    bool m_all_valid = true;
};

// Parses the document (masked when needed) and checks that it is exactly compact JSON.
class Checker {
public:
    Checker(std::string document, bool all_valid)
        : m_all_valid(all_valid),
          m_document(all_valid ? std::move(document) : mask_high_bytes(std::move(document))) {
        try {
            m_json = Json::parse(m_document);
        } catch (const Json::exception& e) {
            require(false, e.what(), m_document);
        }
        require(m_json.dump() == m_document, "not the compact form with the escaping table",
                m_document);
    }

    const Json& json() const { return m_json; }

    void keys(const Json& object, std::vector<std::string_view> names) const {
        require(object.is_object() && object.size() == names.size(), "wrong members", m_document);
        std::size_t i = 0;
        for (const auto& item : object.items()) {
            require(item.key() == names[i++], "members out of order", m_document);
        }
    }

    void text(const Json& value, const std::string& expected) const {
        require(value.is_string() && value.get<std::string>() ==
                                         (m_all_valid ? expected : mask_high_bytes(expected)),
                "text did not round-trip", m_document);
    }

    void equal(const Json& value, const Json& expected) const {
        require(value == expected, "value changed", m_document);
    }

private:
    bool m_all_valid;
    std::string m_document;
    Json m_json;
};

void check_perches(const Checker& check, const Json& array, const std::vector<PerchInfo>& rows) {
    check.equal(array.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& row = array[i];
        check.keys(row, {"id", "pending", "state", "online", "is_live"});
        check.text(row["id"], rows[i].id);
        check.equal(row["pending"], rows[i].pending);
        check.text(row["state"], rows[i].state);
        check.equal(row["online"], rows[i].online);
        check.equal(row["is_live"], rows[i].is_live);
    }
}

std::vector<PerchInfo> perches(Builder& in) {
    std::vector<PerchInfo> rows(in.count());
    for (auto& row : rows) {
        row = PerchInfo{in.text(), in.number<std::uint64_t>(), in.text(), in.flag(), in.flag()};
    }
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    Builder in(data);
    switch (in.pick(5)) {
    case 0: {
        const SendOutcome o{in.text(), static_cast<SendStatus>(in.pick(3)), in.flag()};
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"target", "status", "queued"});
        check.text(check.json()["target"], o.target);
        check.equal(check.json()["status"], to_string(o.status));
        check.equal(check.json()["queued"], o.queued);
        break;
    }
    case 1: {
        RingOutcome o{in.text(), static_cast<RingStatus>(in.pick(3)), std::nullopt};
        if (in.flag()) {
            o.reply = in.text();
        }
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"target", "status", "reply"});
        check.text(check.json()["target"], o.target);
        check.equal(check.json()["status"], to_string(o.status));
        if (o.reply) {
            check.text(check.json()["reply"], *o.reply);
        } else {
            check.equal(check.json()["reply"], nullptr);
        }
        break;
    }
    case 2: {
        const WhoamiOutcome o{in.text(), in.flag()};
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"kiv_id", "is_live"});
        check.text(check.json()["kiv_id"], o.kiv_id);
        check.equal(check.json()["is_live"], o.is_live);
        break;
    }
    case 3: {
        ListOutcome o;
        o.online = perches(in);
        o.offline = perches(in);
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"online", "offline"});
        check_perches(check, check.json()["online"], o.online);
        check_perches(check, check.json()["offline"], o.offline);
        break;
    }
    case 4: {
        StopOutcome o{std::vector<std::string>(in.count()), static_cast<StopMode>(in.pick(1))};
        for (auto& id : o.stopped) {
            id = in.text();
        }
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"stopped", "mode"});
        check.equal(check.json()["stopped"].size(), o.stopped.size());
        for (std::size_t i = 0; i < o.stopped.size(); ++i) {
            check.text(check.json()["stopped"][i], o.stopped[i]);
        }
        check.equal(check.json()["mode"], to_string(o.mode));
        break;
    }
    default: {
        DoctorOutcome o{std::vector<DoctorCheck>(in.count()), in.number<std::uint32_t>(),
                        in.number<std::uint32_t>(), in.number<std::uint32_t>()};
        for (auto& row : o.checks) {
            row = DoctorCheck{in.text(), in.text(), in.text()};
        }
        const Checker check(to_json(o), in.all_valid());
        check.keys(check.json(), {"checks", "pass_count", "warn_count", "fail_count"});
        const Json& rows = check.json()["checks"];
        check.equal(rows.size(), o.checks.size());
        for (std::size_t i = 0; i < o.checks.size(); ++i) {
            check.keys(rows[i], {"name", "status", "detail"});
            check.text(rows[i]["name"], o.checks[i].name);
            check.text(rows[i]["status"], o.checks[i].status);
            check.text(rows[i]["detail"], o.checks[i].detail);
        }
        check.equal(check.json()["pass_count"], o.pass_count);
        check.equal(check.json()["warn_count"], o.warn_count);
        check.equal(check.json()["fail_count"], o.fail_count);
        break;
    }
    }
    return 0;
}
