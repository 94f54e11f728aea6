// Offset validation: everything that judges one candidate shift, one room
// per capability.
//  - walks: entropy-data walks and excluded spans (byte-stuffing walk to
//    EOI, marker segments, degenerate zero-fill gaps);
//  - huffman_baseline: the Huffman scan validator, the authoritative
//    structural test, and its bit-by-bit reference reader;
//  - scan_judge: the same verdicts for many shifts into one buffer;
//  - acceptance: decode checks, photo statistics and the acceptance test of
//    a shift.
// Nothing here throws out of a check: a failure is the answer false.
#pragma once

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/acceptance.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/scan_judge.hpp"
#include "jpeg_repair/validation/walks.hpp"
