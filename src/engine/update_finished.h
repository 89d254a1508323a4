#pragma once
// How the update engine tells the application that an update completed.
// Every application class of the program (the window's and the headless
// one) implements it; the engine finds it through the toolkit's global
// application object and does nothing when that object does not offer it.

class IUpdateFinished {
public:
    /// The instrument came back with the image's version and build.
    /// GUI thread.
    virtual void UpdateFinished() = 0;

protected:
    ~IUpdateFinished() = default;
};
