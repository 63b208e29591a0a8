#pragma once
// Writes that never leave a file half-written, one header each: replacing a whole file
// (replace_file.h), creating one without replacing an entry (new_file.h), appending one whole
// record (record_append.h), and the temporary files they go through (temp_files.h). The calls
// they are built on are in system_files.h.

#include "batch_image_generator/support/new_file.h"
#include "batch_image_generator/support/record_append.h"
#include "batch_image_generator/support/replace_file.h"
#include "batch_image_generator/support/temp_files.h"
