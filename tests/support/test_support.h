#pragma once
// Everything the system tests share, in namespace orvotest.
#include "case_names.h"
#include "debug_output.h"
#include "installation.h"
#include "kernel_objects.h"
#include "log_expect.h"
#include "log_records.h"
#include "poll.h"
#include "process_runner.h"
#include "scm_helpers.h"
#include "status_sampler.h"
#include "test_env.h"
#include "wine_side.h"
