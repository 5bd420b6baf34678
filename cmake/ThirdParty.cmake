# Third-party code from Debian: Dear ImGui and cpp-httplib unpacked from their source packages and
# the OpenVR SDK header from libopenvr-dev by scripts/setup.sh, nlohmann/json and GoogleTest from
# their -dev packages. Their include folders are SYSTEM includes so the project's -Werror does not
# trip on their warnings.
set(QUORIN_THIRD_PARTY ${PROJECT_SOURCE_DIR}/third_party)
set(QUORIN_IMGUI_DIR ${QUORIN_THIRD_PARTY}/imgui-1.90.1)
set(QUORIN_HTTPLIB_DIR ${QUORIN_THIRD_PARTY}/cpp-httplib-0.18.7)
set(QUORIN_OPENVR_INCLUDE ${QUORIN_THIRD_PARTY}/openvr-1.23.7/include/openvr)

foreach(dir ${QUORIN_IMGUI_DIR} ${QUORIN_HTTPLIB_DIR} ${QUORIN_OPENVR_INCLUDE})
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} is missing: run scripts/setup.sh first")
  endif()
endforeach()

# /usr/include holds Linux's C library headers, which break the cross build; expose only the
# nlohmann folder through a folder of its own in the build tree.
set(QUORIN_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/json/include)
file(MAKE_DIRECTORY ${QUORIN_JSON_INCLUDE})
if(NOT EXISTS ${QUORIN_JSON_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${QUORIN_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(quorin_json INTERFACE)
target_include_directories(quorin_json SYSTEM INTERFACE ${QUORIN_JSON_INCLUDE})
add_library(quorin::json ALIAS quorin_json)

add_library(quorin_httplib INTERFACE)
target_include_directories(quorin_httplib SYSTEM INTERFACE ${QUORIN_HTTPLIB_DIR})
target_link_libraries(quorin_httplib INTERFACE ws2_32 crypt32)
# The client matches each status line with std::regex, whose matcher recurses once per character:
# the library's default of 32 KiB per line lets a peer overflow the stack. No line of the driver's
# comes near 4 KiB, and a longer one fails its exchange like a read error.
target_compile_definitions(quorin_httplib INTERFACE CPPHTTPLIB_MAX_LINE_LENGTH=4096)
add_library(quorin::httplib ALIAS quorin_httplib)

# The OpenVR SDK's openvr.h alone: the client defines the SDK's exported functions itself
# (openvr/), so there is no import library to link.
add_library(quorin_openvr_sdk INTERFACE)
target_include_directories(quorin_openvr_sdk SYSTEM INTERFACE ${QUORIN_OPENVR_INCLUDE})
add_library(quorin::openvr_sdk ALIAS quorin_openvr_sdk)

# Dear ImGui with the Win32 and Direct3D 11 back ends. QUORIN_IMGUI_DEFINES lets a test build its
# own copy (for example with IMGUI_ENABLE_TEST_ENGINE) from the same sources.
set(QUORIN_IMGUI_SOURCES
  ${QUORIN_IMGUI_DIR}/imgui.cpp
  ${QUORIN_IMGUI_DIR}/imgui_draw.cpp
  ${QUORIN_IMGUI_DIR}/imgui_tables.cpp
  ${QUORIN_IMGUI_DIR}/imgui_widgets.cpp
  ${QUORIN_IMGUI_DIR}/backends/imgui_impl_win32.cpp
  ${QUORIN_IMGUI_DIR}/backends/imgui_impl_dx11.cpp)
function(quorin_imgui_library name)
  add_library(${name} STATIC ${QUORIN_IMGUI_SOURCES})
  target_include_directories(${name} SYSTEM PUBLIC ${QUORIN_IMGUI_DIR} ${QUORIN_IMGUI_DIR}/backends)
  target_link_libraries(${name} PUBLIC d3d11 dxgi d3dcompiler dwmapi gdi32 imm32)
  # The client takes no gamepad input. With gamepads on, the Win32 back end loads XInput, which under
  # Wine starts a HID polling thread; freeing the library at shutdown was seen to leave that thread
  # running in unloaded code, so an orderly exit could end in a crash.
  target_compile_definitions(${name} PUBLIC IMGUI_IMPL_WIN32_DISABLE_GAMEPAD ${ARGN})
endfunction()
quorin_imgui_library(quorin_imgui)
add_library(quorin::imgui ALIAS quorin_imgui)

# GoogleTest from Debian's source package, built with the cross compiler.
if(QUORIN_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
endif()
