#include "batch_image_generator/generator/providers/provider.h"

namespace tk {

ProviderSession::~ProviderSession() = default;

}  // namespace tk
