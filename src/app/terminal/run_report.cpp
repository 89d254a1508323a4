/*
 * Maps each phase to the fixed name that the JSON writer puts in its phase and progress lines.
 */
#include "app/terminal/run_report.h"

const char* RunPhaseName(ERunPhase phase)
{
    switch (phase) {
    case ERunPhase::Waiting:
        return "waiting";
    case ERunPhase::Connecting:
        return "connecting";
    case ERunPhase::Ready:
        return "ready";
    case ERunPhase::RebootToUpdate:
        return "reboot-to-update";
    case ERunPhase::Erasing:
        return "erasing";
    case ERunPhase::Writing:
        return "writing";
    case ERunPhase::RebootToOs:
        return "reboot-to-os";
    case ERunPhase::Finished:
        return "finished";
    }
    // Reached only by a value outside the enumerators, such as 8 cast to ERunPhase.
    return "unknown";
}
