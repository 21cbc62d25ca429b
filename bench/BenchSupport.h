// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Everything a benchmark program uses, in one include:
//   BenchRun.h        failures, interruption, programs, arguments, Main()
//   BenchWorkspace.h  the private workspace that cleans up after itself
//   BenchBaseline.h   loop devices, mkntfs and ntfs-3g mounts made by hand
//   BenchMeasure.h    the clock, medians, cold caches, file workloads, traces
//   BenchTable.h      the figures table
//
// Every loop device and mount a benchmark makes lives under the workspace's
// folder and is released by an owner object, and once more by the
// workspace's final sweep, also when a step fails or the run is interrupted.

#include "bench/BenchBaseline.h"
#include "bench/BenchMeasure.h"
#include "bench/BenchRun.h"
#include "bench/BenchTable.h"
#include "bench/BenchWorkspace.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
