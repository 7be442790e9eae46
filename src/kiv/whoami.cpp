#include "kiv/whoami.hpp"

#include "agent/identity.hpp"

#include "common/kivery.hpp"
#include "common/types.hpp"
#include "platform/path.hpp"

namespace kiv {

Result<WhoamiOutcome> whoami_result() {
    auto id = agent::calling_perch();
    if (!id) {
        return forward_error(id);
    }
    const auto info = read_info(kivery_dir() / os::path_from_utf8(*id));
    const bool live = info && info->state == PerchState::Live;
    return WhoamiOutcome{.kiv_id = std::move(*id), .is_live = live};
}

std::string default_sender() {
    return agent::own_kiv(agent::clues_from_environment()).value_or("");
}

} // namespace kiv
