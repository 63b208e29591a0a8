/*
 * Tells which four states end a batch, and holds the service interface's out-of-line destructor.
 */
#include "batch_image_generator/generator/providers/half_price_service.h"

namespace tk {

bool BatchState::ended() const {
    return status == "completed" || status == "failed" || status == "expired" ||
           status == "cancelled";
}

HalfPriceService::~HalfPriceService() = default;

}  // namespace tk
