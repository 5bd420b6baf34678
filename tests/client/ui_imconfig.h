#pragma once

// Dear ImGui configuration of the user-interface tests only: the item hooks
// tell where each widget is and whether it is disabled, and the file
// functions are the test's own so that the text log can see the colour each
// text is drawn with.

#define IMGUI_ENABLE_TEST_ENGINE
#define IMGUI_DISABLE_DEFAULT_FILE_FUNCTIONS

struct UiTextLogFile;
typedef UiTextLogFile* ImFileHandle;
ImFileHandle ImFileOpen(const char* filename, const char* mode);
bool ImFileClose(ImFileHandle file);
unsigned long long ImFileGetSize(ImFileHandle file);
unsigned long long ImFileRead(void* data, unsigned long long size, unsigned long long count, ImFileHandle file);
unsigned long long ImFileWrite(const void* data, unsigned long long size, unsigned long long count,
                               ImFileHandle file);
