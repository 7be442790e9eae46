#include "base/json_depth.hpp"

#include <string>

namespace kiv {
namespace {

using Json = nlohmann::json;

// The library's own DOM builder, stopped at the first array or object nested too deep.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& root, std::size_t max_depth) : m_dom(root, false), m_max(max_depth) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return m_dom.number_float(value, text);
    }
    bool string(Json::string_t& value) { return m_dom.string(value); }
    bool binary(Json::binary_t& value) { return m_dom.binary(value); }
    bool key(Json::string_t& value) { return m_dom.key(value); }
    bool start_object(std::size_t size) { return deeper() && m_dom.start_object(size); }
    bool end_object() {
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t size) { return deeper() && m_dom.start_array(size); }
    bool end_array() {
        --m_depth;
        return m_dom.end_array();
    }
    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const Json::exception& /*error*/) {
        m_error_position = position;
        return false;
    }

    std::string failure() const {
        if (m_too_deep) {
            return "arrays and objects nested more than " + std::to_string(m_max) + " deep";
        }
        return "not valid JSON at byte " + std::to_string(m_error_position);
    }

private:
    bool deeper() {
        if (++m_depth > m_max) {
            m_too_deep = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::size_t m_max;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
    std::size_t m_error_position = 0;
};

} // namespace

Result<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t max_depth) {
    Json value;
    DepthLimitedBuilder builder(value, max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return make_error(builder.failure());
    }
    return value;
}

} // namespace kiv
