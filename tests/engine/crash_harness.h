// Crash harness: seeded random schedules run against the engine and checked against a model.
//
// A schedule is drawn from one seed: the store layout (memory, disk-first or mixed), point-in-time
// recovery on or off, a tiny log segment and compaction threshold (so that checkpoints while
// running and compactions by themselves come every few writes), one or two writer threads and a
// checkpoint thread, the operations each writer runs, how hard the yield points shake the commit,
// checkpoint and compaction paths, and the fault: a power cut at a chosen flush (unflushed writes
// lost, or torn), failing calls (ENOSPC or EIO on writes, flushes, renames, removals or length
// changes), or none, followed by a power loss, a kill or a clean close.
//
// Each writer owns its documents (accounts in every account collection, documents in "docs" under
// a unique index and a plain one, its scratch collection), so its model is exact whatever the
// other threads do: the state every acknowledged write leaves, and, when the outcome of its last
// write is unknown (it failed, or was in flight at the cut), that state with the write applied.
// The folder is then opened again in the same process under a fresh file gate and checked: it
// opens; every writer's documents equal one of its states (so every acknowledged write is there
// whole, nothing else is there in part, no deleted document or dropped collection came back, and
// each writer's transfers keep its total); every indexed field answers finds and counts as a scan
// does, for the values present and every value ever written; no unique value is held twice, a
// live one is refused and a freed one taken; and what the run printed on standard error stays
// within bounds. With point-in-time recovery on, a clean close leaves no pile of rotated logs
// in the folder.
//
// The run is deterministic up to thread timing: the same seed draws the same schedule, the same
// operations (as long as their outcomes are the same) and the same pauses at the yield points,
// but which thread reaches a lock first is up to the machine.
//
// One schedule runs at a time per process: it installs the process-wide file gate and yield hook,
// and sets TALVO_WAL_SEGMENT_BYTES and TALVO_PITR while it runs. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/fs_fault.h"

namespace talvo::crash {

enum class Layout : uint8_t { Memory, DiskFirst, Mixed };
enum class Fault : uint8_t { None, PowerCut, TornPowerCut, FailingCalls };
// How the run ends when its fault has not ended it already.
enum class Ending : uint8_t { Clean, Kill, PowerLoss, TornPowerLoss };

// One planned failure of the file gate.
struct FailingCall {
  fs::FaultFs::Op op = fs::FaultFs::Op::Write;
  uint64_t nth = 1;  // counted from the start of the run
  int err = 0;
  bool from = false;  // every call from the nth on fails
};

struct Schedule {
  uint64_t seed = 0;
  Layout layout = Layout::Memory;
  bool pitr = false;
  uint64_t segment_bytes = 4096;
  int writers = 1;
  int accounts = 2;  // account collections a transfer moves money between
  int ops = 20;      // per writer
  bool checkpointer = true;
  // Yield points: the chance (per mille) that one holds its thread, and for how long at most.
  int yield_permille = 0;
  int yield_max_us = 0;
  Fault fault = Fault::None;
  uint64_t cut_at_flush = 0;  // PowerCut and TornPowerCut: the flush the power goes at
  std::vector<FailingCall> calls;
  Ending ending = Ending::Clean;
  // Close the reopened folder cleanly, open it once more and check it again.
  bool second_look = false;

  // Whether `collection` is stored disk-first (else in the memory layout).
  bool disk_first(const std::string& collection) const;
  // The schedule of `seed`: the same seed always gives the same schedule.
  static Schedule from_seed(uint64_t seed);
  // One line naming every choice.
  std::string describe() const;
  // A few words naming the main choices: layout, recovery mode, fault, ending.
  std::string tag() const;
};

struct Outcome {
  bool passed = true;
  // The first check that failed, with what it found (several lines), empty when passed.
  std::string failure;
  uint64_t acknowledged = 0;  // writes acknowledged to the writers
  uint64_t flushes = 0;       // flushes the run made before its end
  bool fault_hit = false;     // the planned cut or failure came
  uint64_t stderr_lines = 0;  // lines the run printed on standard error
  // What the run did: every operation with its outcome, the phases, what they printed.
  std::string log;
};

struct RunOptions {
  // The schedule's folder is made (fresh) inside; it is removed afterwards unless kept.
  std::filesystem::path work_dir;
  // Every operation, its outcome and the checks, as they happen; null: quiet.
  std::ostream* verbose = nullptr;
  // Keep the folder, and a copy of it as the run left it ("<folder>.left"), before the reopen.
  bool keep_folder = false;
  // Tests of the harness only: runs on the reopened engine just before the first check.
  std::function<void(Engine&)> before_check;
};

// Runs the schedule and checks the folder it leaves.
Outcome run_schedule(const Schedule& schedule, const RunOptions& options);

}  // namespace talvo::crash
