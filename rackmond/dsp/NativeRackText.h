#pragma once

#include "rackmond/dsp/NativeChainSettings.h"

#include <istream>

// Readers of the rack text that ends a command line. Numbers are extracted one after another
// (whitespace skipped, the longest numeric prefix taken); any failure is the single result false.
// Once the count has been read, out is reset and may hold a partly read rack on false.

/** Reads an EQ-only rack (count, then per device its id, output gain, bypass, solo band and eight bands). */
bool readNativeChain (std::istream& text, NativeChainSettings& out);

/** Reads a mixed rack (count, then per device its id, its kind and the kind's fields). Kind 2 (tune)
    is accepted only with allowTune; the compressor's key source is in the text only with allowSidechain. */
bool readNativeRack (std::istream& text, NativeChainSettings& out, bool allowTune, bool allowSidechain);
