# What `cmake --install` lays out for Windows: the executable with its icon, version information and manifest,
# the DLLs it loads (gathered from its imports, so the same rules serve a cross and a native build), the Qt
# plugins it needs, and the notices of everything bundled. Included for WIN32 only.

set(_rc_dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(THORNMERE_ICON ${PROJECT_SOURCE_DIR}/assets/thornmere.ico)
set(THORNMERE_MANIFEST ${_rc_dir}/ThornmereLauncher.manifest)
configure_file(${PROJECT_SOURCE_DIR}/windows/ThornmereLauncher.manifest ${THORNMERE_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/windows/ThornmereLauncher.rc.in ${_rc_dir}/ThornmereLauncher.rc @ONLY)
target_sources(thornmere_launcher PRIVATE ${_rc_dir}/ThornmereLauncher.rc)
# The resource file embeds the manifest; MSVC's linker would add a second one of its own.
target_link_options(thornmere_launcher PRIVATE $<$<CXX_COMPILER_ID:MSVC>:/MANIFEST:NO>)

# Where the DLLs are found: Qt's and the other libraries' bin folders, and for MinGW the compiler's runtime.
set(_dll_dirs $<TARGET_FILE_DIR:Qt6::Core> $<TARGET_FILE_DIR:libzip::zip>)
if(MINGW)
    foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                        OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(IS_ABSOLUTE "${_path}")
            get_filename_component(_path "${_path}" DIRECTORY)
            list(APPEND _dll_dirs "${_path}")
        endif()
    endforeach()
    list(APPEND _dll_dirs ${CMAKE_FIND_ROOT_PATH})
    list(TRANSFORM _dll_dirs APPEND /bin OUTPUT_VARIABLE _bin_dirs)
    list(TRANSFORM _dll_dirs APPEND /lib OUTPUT_VARIABLE _lib_dirs)
    list(APPEND _dll_dirs ${_bin_dirs} ${_lib_dirs})
endif()

install(TARGETS thornmere_launcher RUNTIME DESTINATION .)

# Plugins Qt loads at run time. TLS: schannel only, so the player's Windows does TLS and no OpenSSL ships.
set(_plugins Qt6::QWindowsIntegrationPlugin=platforms Qt6::QSchannelBackendPlugin=tls Qt6::QICOPlugin=imageformats)
if(TARGET Qt6::QWindowsVistaStylePlugin)
    list(APPEND _plugins Qt6::QWindowsVistaStylePlugin=styles)
endif()
set(_plugin_files "")
set(_plugin_installed "")
foreach(_pair IN LISTS _plugins)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _plugin)
    list(GET _pair 1 _folder)
    if(NOT TARGET ${_plugin})
        message(FATAL_ERROR "The Qt plugin ${_plugin} is missing from this Qt; the package needs it")
    endif()
    install(IMPORTED_RUNTIME_ARTIFACTS ${_plugin} LIBRARY DESTINATION ${_folder} RUNTIME DESTINATION ${_folder})
    list(APPEND _plugin_files "$<TARGET_FILE:${_plugin}>")
    list(APPEND _plugin_installed "${_folder}/$<TARGET_FILE_NAME:${_plugin}>")
endforeach()

# The DLLs all of them load, read from their imports.
if(CMAKE_CROSSCOMPILING)
    # Reading a Windows program's imports on another system takes the cross objdump.
    install(CODE "
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${CMAKE_OBJDUMP}\")")
endif()
install(CODE "
    set(THORNMERE_RT_EXECUTABLES \"$<TARGET_FILE:thornmere_launcher>\")
    set(THORNMERE_RT_MODULES \"${_plugin_files}\")
    set(THORNMERE_RT_DIRS \"${_dll_dirs}\")
    set(THORNMERE_RT_INSTALLED_MODULES \"${_plugin_installed}\")
    set(THORNMERE_RT_STRIP \"${CMAKE_STRIP}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/InstallWindowsRuntime.cmake\")")

# Notices: ours first, then the texts that came with each library. THORNMERE_LICENSE_DIRS lists folders with
# one subfolder per bundled library; by default the dependency prefix's share/licenses or vcpkg's share.
install(FILES ${PROJECT_SOURCE_DIR}/windows/NOTICE.txt DESTINATION licenses)
install(FILES ${PROJECT_SOURCE_DIR}/assets/OFL.txt DESTINATION licenses/fonts)
set(_license_dirs "")
if(THORNMERE_WIN_PREFIX)
    list(APPEND _license_dirs ${THORNMERE_WIN_PREFIX}/share/licenses)
endif()
if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
    foreach(_port qtbase qcoro libzip zlib nlohmann-json)
        install(FILES ${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/share/${_port}/copyright
                DESTINATION licenses/${_port} OPTIONAL)
    endforeach()
endif()
set(THORNMERE_LICENSE_DIRS "${_license_dirs}" CACHE STRING "Folders holding one folder of notices per bundled library")
foreach(_dir IN LISTS THORNMERE_LICENSE_DIRS)
    install(DIRECTORY ${_dir}/ DESTINATION licenses)
endforeach()
