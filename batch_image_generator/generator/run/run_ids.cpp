#include "batch_image_generator/generator/run/run_ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

#include "batch_image_generator/generator/records/utc_time.h"

namespace tk {

std::string random_uuid4_hex() {
    // A version 4 UUID from the system's random source, as 32 lower-case hex digits.
    const boost::uuids::uuid uuid = boost::uuids::random_generator()();
    std::string out = boost::uuids::to_string(uuid);
    out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
    return out;
}

std::string make_run_id(std::chrono::system_clock::time_point utc, std::string_view uuid_hex) {
    return "run-" + utc_date_digits(utc) + "-" + utc_time_digits(utc) + "-" +
           std::string(uuid_hex.substr(0, 8));
}

}  // namespace tk
