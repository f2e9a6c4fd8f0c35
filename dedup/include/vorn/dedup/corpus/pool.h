// The fingerprinting pool: one thread reads the sources into blocks of many
// documents, workers fingerprint or decode a block at a time, and the
// caller receives the outcomes in input order with only a few blocks per
// worker in memory at once. Nothing is handed from thread to thread per
// document: a worker takes, and the caller is given, a whole block under
// one lock.
#pragma once

#include <functional>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

// Reads every source in order, processes the items on `threads` workers (0:
// default_thread_count()) and calls `sink` on the calling thread with each
// outcome in input order. Throws InputError for a source that cannot be
// read (outcomes not yet delivered by then are dropped), and passes on
// whatever else stops the reader or a worker (std::bad_alloc) and the
// std::system_error of threads that cannot start; an exception from `sink`
// stops the pool and passes through too. Blocks read wait for the workers
// up to a bounded number of them and of their bytes, so memory does not
// follow the input; a compressed source is decoded on threads of its own.
void fingerprint_corpus(const Corpus& corpus, unsigned threads, const std::function<void(Result&&)>& sink);

}  // namespace vorn::dedup
