/*
 * Runs one of the terminal's support commands and turns its result into an exit code.
 * RunSupportCommand starts the toolkit's console part first, then answers a history request on its
 * own, without setting up a driver. The other two requests share Examine, which gathers host
 * facts, survey, driver and sleep locks into one input for the doctor. The findings are then
 * either printed at once or put into the report file together with the versions and the history.
 */
#include "app/support/support_main.h"

#include <cstdio>
#include <memory>

#include <wx/app.h>
#include <wx/init.h>

#include "app/support/doctor.h"
#include "app/setup/driver_setup.h"
#include "app/history/history_file.h"
#include "app/support/support_report.h"
#include "app/history/update_history.h"
#include "app/setup/version_text.h"
#include "usb/driver/usb_survey.h"

namespace {

int PrintHistory(bool json)
{
    const std::string path = DefaultHistoryPath();
    std::vector<SHistoryRecord> records;
    std::string error;
    // A read failure goes to stderr and gives 1, so stdout carries nothing but the table or the
    // JSON lines.
    if (!CUpdateHistory::Read(path, records, error)) {
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        return 1;
    }
    if (json) {
        for (const SHistoryRecord& record : records)
            std::printf("%s\n", CUpdateHistory::FormatJson(record).c_str());
    } else {
        std::fputs(CUpdateHistory::FormatTable(records).c_str(), stdout);
    }
    return 0;
}

/// Runs the doctor over the driver the command line chooses.
std::vector<SDoctorFinding> Examine(const SCommandLine& commandLine, std::span<const uint8_t> image,
                                    const std::string& imageError, std::string& usbLibrary, SHostFacts& host)
{
    SDoctorInput input;
    input.host = GatherHostFacts();
    // Copied out before `input` is moved into the doctor, because the report prints the same facts
    // later.
    host = input.host;
    input.emulated = commandLine.emulate;
    input.image = image;
    input.imageFile = commandLine.imageFile;
    input.imageError = imageError;
    // Declared outside the block below because `input` gets only the raw pointer: the survey has
    // to outlive Run().
    std::unique_ptr<Brom::USB::Driver::IUsbSurvey> survey;
    if (!commandLine.emulate) {
        survey = CreateUsbSurvey(input.surveyError);
        input.survey = survey.get();
        if (survey)
            usbLibrary = survey->LibraryVersion();
    }
    SDriverSetup driver;
    std::string error;
    // A driver that cannot be installed does not end the examination: the reason becomes part of
    // the input and the doctor still runs.
    if (InstallDriver(commandLine, driver, error))
        input.driver = driver.driver.get();
    else
        input.driverError = error;
    input.locks = ProbeSleepLocks();
    std::vector<SDoctorFinding> findings = CDoctor(std::move(input)).Run();
    // Only after Run(), since the doctor was given a raw pointer to this driver.
    UninstallDriver(driver);
    return findings;
}

} // namespace

int RunSupportCommand(const SCommandLine& commandLine, std::span<const uint8_t> image, const std::string& imageError)
{
    // The console part of the toolkit only: no display is needed.
    wxAppConsole::SetInstance(new wxAppConsole);
    // Needs the application object set just before; its destructor shuts the toolkit down again on
    // each return path below.
    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        std::fprintf(stderr, "lumo-update: the toolkit cannot start\n");
        return 1;
    }
    if (commandLine.history)
        return PrintHistory(commandLine.json);

    std::string usbLibrary;
    SHostFacts host;
    const std::vector<SDoctorFinding> findings = Examine(commandLine, image, imageError, usbLibrary, host);
    if (commandLine.doctor) {
        std::fputs((commandLine.json ? CDoctor::FormatJson(findings) : CDoctor::FormatText(findings)).c_str(), stdout);
        return CDoctor::ExitCode(findings);
    }

    SSupportReport report;
    report.findings = findings;
    bool valid = false;
    report.versionText = ProgramVersionText(image, commandLine.imageFile, valid);
    report.usbLibrary = usbLibrary;
    report.host = host;
    // A history that cannot be read does not stop the report: the result of Read is dropped and
    // the reason travels in `historyError`.
    report.historyPath = DefaultHistoryPath();
    (void)CUpdateHistory::Read(report.historyPath, report.history, report.historyError);
    std::string error;
    if (!WriteSupportReport(commandLine.reportFile, SupportReportText(report, CUpdateHistory::NowText()), error)) {
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        return 1;
    }
    std::printf("Support report written to %s: attach it to the bug report.\n", commandLine.reportFile.c_str());
    return 0;
}
