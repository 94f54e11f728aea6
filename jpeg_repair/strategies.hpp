// Repair strategies: the searches over candidate shifts and the repairs
// built on them, one room per road.
//  - full_search: the earliest shift whose data is the complete scan of the
//    header, with a sweep over nearby heights;
//  - partial_search: the earliest shift from which the data stays clean
//    for a long stretch and decodes into the top of a photograph;
//  - fragments: every such stretch in file order, spliced or stitched into
//    one picture;
//  - single_file: single-file repair with a header;
//  - raw_preview: camera RAW preview recovery;
//  - tail_recovery: the part of the picture behind a damaged start;
//  - own_header: the photo's own header rebuilt from what survives of it.
// search_support holds what the searches share; tail_plan and tail_resync
// are the parts of tail recovery.
#pragma once

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation.hpp"
#include "jpeg_repair/strategies/fragments.hpp"
#include "jpeg_repair/strategies/full_search.hpp"
#include "jpeg_repair/strategies/own_header.hpp"
#include "jpeg_repair/strategies/partial_search.hpp"
#include "jpeg_repair/strategies/raw_preview.hpp"
#include "jpeg_repair/strategies/search_support.hpp"
#include "jpeg_repair/strategies/single_file.hpp"
#include "jpeg_repair/strategies/tail_recovery.hpp"
