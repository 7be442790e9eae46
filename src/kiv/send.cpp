#include "kiv/send.hpp"

#include "base/text.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"

#include <string>
#include <utility>

namespace kiv {

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
    const auto outcome = [target](SendStatus status, bool queued) {
        return SendOutcome{std::string(target), status, queued};
    };

    // A bad ID must never become a path: nothing is resolved for it.
    if (!is_valid_perch_id(target)) {
        return outcome(SendStatus::NoPerch, false);
    }

    const auto directory = perch_dir(target);
    const bool online = is_perch_online(directory);
    // An online perch was judged by its files, so its directory is not tested again.
    if (!online && !path_exists(directory)) {
        return outcome(SendStatus::NoPerch, false);
    }

    const auto trimmed = trim_unicode_whitespace(body);
    if (trimmed.empty()) {
        return outcome(SendStatus::EmptyMessage, false);
    }

    // The status reflects the checks above, not the transport; but a message that went
    // nowhere at all must not be reported as sent or queued.
    if (auto delivered = deliver_message(target, sender, trimmed); !delivered) {
        return forward_error(delivered);
    }
    return online ? outcome(SendStatus::Sent, false) : outcome(SendStatus::Queued, true);
}

} // namespace kiv
