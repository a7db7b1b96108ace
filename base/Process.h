// Process: who and where this process is, as file names written into a
// folder that several hosts may share carry it (the host's name and the
// process's id), and whether another process of this host still runs; the
// host's physical memory; and the one call that gives the C library's freed
// memory back to the system.
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace idx {

// The program's arguments after its name, in UTF-8. Windows hands main them
// in the ANSI code page, which cannot hold every folder name: they are taken
// from the UTF-16 command line there.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A peer gone while we write must never end the process: the write fails
// instead (SIGPIPE ignored; Windows raises no such signal).
void IgnoreBrokenPipeSignal();

// This process's id.
uint64_t ThisProcessId();
// The largest process id the host gives out.
uint64_t MaxProcessId();
// Whether the process `pid` of this host has certainly ended; a process
// that cannot be looked at (another user's) counts as running.
bool ProcessEnded(uint64_t pid);
// This host's name as the system gives it; empty when it cannot be had.
std::string HostName();
// The host's physical memory in bytes; 0 when the system does not tell.
uint64_t PhysicalMemoryBytes();
// Gives the pages of freed memory back to the system where the C library
// keeps them (after a big set of catalogs is freed); nothing where it does
// not.
void ReturnFreedMemory();
// Raises the process's soft limit on open descriptors to its hard limit
// (services start under a soft limit far below what a server needs) and
// returns the limit then in force; 0 where the host has no such limit.
uint64_t RaiseDescriptorLimit();

}  // namespace idx
