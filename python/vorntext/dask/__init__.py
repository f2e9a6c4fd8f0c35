"""Near-duplicate search over a corpus spread across a Dask cluster, with the
answers of vorn-text dedup.

    import vorntext.dask
    found = vorntext.dask.dedup("corpus/*.jsonl.gz", id="id", text="text")
    found.compute()  # or found.to_parquet(...), found.to_csv(...)

The work is a graph of tasks over numpy arrays: two exchanges from the P
input partitions to buckets (P of them by default) and back, and two from
partition to partition (nothing passes through the client or the
scheduler):

1. fingerprints, one task per input partition (the batch path, the GIL
   released); a document is known by its key, (partition << 32) | place,
   whose order is the input order. The partition's lanes stay where they
   were made;
2. repeated ids: a 128-bit hash of each id and its key (24 bytes) go to the
   bucket of the hash; all but the first document of an id are left out.
   With them, a hash of all of each document's lanes and its key (16
   bytes) go to the bucket of that hash, where those that more than one
   document has are listed: every band bucket takes all of these lists,
   and with the repeats left out, pairs the documents with the same lanes
   (copies) with the first of them only and leaves them out of its bands;
3. candidates: each document's band rows (12 bytes a band: a salted 64-bit
   hash of the band and its key, and the document's place) go to the
   bucket of that hash, where the pairs of each band's documents are
   listed. A partition sends each bucket all three in one piece, which the
   bucket's two tasks take;
4. verification: each candidate goes to its first document's partition,
   which sends it on to its second document's partition with the first
   document's lanes (1 KiB, once per partition it goes to), where the lanes
   are compared. From here on a partition keeps only its documents in a
   pair (their keys, lanes, ranks and ids), and tasks take only those;
5. clusters: union-find over each partition's pairs, the forests (28 bytes
   a document in a pair) merged in a tree; the survivors chosen by the
   rule, then each member's similarity to its survivor computed where the
   member's lanes are, the survivors' lanes sent there once.

Each partition's lanes are held where they were made until step 4: Dask
counts a partition's state as store.STAY times its bytes, so that the
scheduler, which learns how fast workers send each other data (gigabytes a
second on one machine), moves it only for a worker that would otherwise
wait long, not for one free a few milliseconds sooner; its work stealing
(distributed.scheduler.work-stealing) moves it anyway, and is best off.
The pieces for the buckets, which move anyway, count as their bytes: a
worker fetches no more than a tenth of its memory limit of what Dask
counts at once, so that weighed pieces came one at a time.

What a task hands on to later ones (the fingerprints, the rows and pairs of
each exchange, the documents in a pair, the survivors' lanes) is held by a
handle (store.Stored): in memory while the worker's share of them fits in
`memory` bytes, else in a file in the worker's local directory. Every
bucket takes a piece of every partition, so until the buckets have run a
worker holds about 1.5 KiB for each document of its own partitions: past
`memory`, a worker's memory holds the tasks it runs, a partition or a
bucket each, whatever the corpus. The clusters' last merge (28 bytes a
document in a pair) is the one task that grows with the whole corpus.

The package's modules, each with one job: inputs (the collection's
partitions, files told by their bytes, and each partition's documents),
stages (the tasks above), store (what the tasks hand on, within `memory`)
and graph (the graph of tasks, dedup() and its result frames).
"""

from .graph import dedup

__all__ = ["dedup"]
