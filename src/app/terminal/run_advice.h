#pragma once
// What the terminal program tells a person about a run that did not end as
// hoped: what happened, in plain words, the state the instrument is left in,
// and what to do next. The cause comes as the stable short name the JSON
// result carries in "code".

#include <string>

#include "app/terminal/run_report.h"

/// The advice for cause `code` of a run that ended in `phase` (the phase it
/// was in when it ended, not Finished). Never empty: an unknown code gets a
/// general sentence.
std::string RunAdvice(const std::string& code, ERunPhase phase);

/// The state the instrument is left in after a run ended in `phase`, as one
/// sentence.
std::string InstrumentStateText(ERunPhase phase);
