#pragma once
// The two job slots that tie a child to the host's lifetime: slot 0 holds the capture tool, slot 1 the
// test-browser helper. A slot holds the handle of the child whose process group forms the job; closing
// or replacing the slot kills that group. A child spawned with a job marker (SpawnOptions::job_marker,
// from new_job_marker) is also followed into descendants that left its group (browsers call setsid):
// closing its slot kills every process that still carries the marker in its environment.
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace airgauge {

// A marker unique to one job of the slot, for SpawnOptions::job_marker.
std::string new_job_marker(int slot);

// Stores the child in the slot; the job the slot held before is ended after the new one is stored.
// The error text when the child can no longer be contained (it has already been reaped).
std::optional<std::string> assign_to_job_object(int slot, const std::shared_ptr<Child>& child);

// Empties the slot and ends its job; an empty slot is left as it is.
void release_job_slot(int slot);

// Ends the jobs of both slots; for the exit of the program.
void close_job_slots();

// Kills every process whose environment carries the marker (the host itself excepted).
void kill_marked_processes(const std::string& marker);

}  // namespace airgauge
