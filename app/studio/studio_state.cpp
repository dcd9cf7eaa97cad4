#include "studio/studio_state.h"

#include "core/text.h"
#include "settings/vault.h"

namespace velok::studio {

std::shared_ptr<StudioState> load_studio_key(const QString &key_path)
{
    auto state = std::make_shared<StudioState>();
    state->key_path = key_path;
    // A key left in the clear by an older version is sealed the first time it is read.
    if (auto text = settings::read_sealed_text(key_path, true)) {
        const std::string utf8 = text->toStdString();
        state->key.set(std::string(core::trim_white_space(utf8)));
    }
    return state;
}

} // namespace velok::studio
