/*
 * Adds the wx image and file system handlers, places the embedded logo and layout under memory
 * names, then loads the layout from there. That order matters, because the load needs the XML
 * handlers and the memory file already in place. The icon bundle takes a shorter path and is
 * decoded straight from embedded PNG bytes.
 */
#include "app/window/window_resources.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include "app/resources/window_files.h"

namespace {

constexpr const char* kLayoutFile = "lumo/layout.xrc";
constexpr const char* kLogoFile = "lumo/logo.png";

void AddMemoryFile(const char* name, std::span<const uint8_t> bytes, const char* mimeType)
{
    wxMemoryFSHandler::AddFileWithMimeType(name, bytes.data(), bytes.size(), mimeType);
}

bool Register()
{
    wxXmlResource::Get()->InitAllHandlers();
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxPNGHandler);

    wxFileSystem::AddHandler(new wxMemoryFSHandler);
    AddMemoryFile(kLogoFile, EmbeddedLogoPng(), "image/png");
    AddMemoryFile(kLayoutFile, EmbeddedLayoutXrc(), "text/xml");
    return wxXmlResource::Get()->Load(wxString("memory:") + kLayoutFile);
}

} // namespace

bool RegisterWindowResources()
{
    // A function-local static is initialised once, even when first calls overlap, so no handler or
    // memory file is added twice.
    static const bool loaded = Register();
    return loaded;
}

wxIconBundle ProgramIcons()
{
    wxIconBundle icons;
    for (std::span<const uint8_t> png : {EmbeddedIconPng48(), EmbeddedIconPng32(), EmbeddedIconPng16()}) {
        const wxBitmap bitmap = wxBitmap::NewFromPNGData(png.data(), png.size());
        // A PNG that does not decode is left out, so the bundle can hold fewer than three sizes.
        if (!bitmap.IsOk())
            continue;
        wxIcon icon;
        icon.CopyFromBitmap(bitmap);
        icons.AddIcon(icon);
    }
    return icons;
}
