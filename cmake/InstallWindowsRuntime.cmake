# Install-time: copies the DLLs that the given programs and plugins load, found in the given folders, into
# the install prefix; Windows' own DLLs are left out. Windows matches DLL names without regard to case, and
# CMake reports them in lower case, so names it cannot find are matched by hand, which also makes this work
# when cross-building on a case-sensitive system.
# With `cmake --install --strip` it also strips what it copies and the installed plugins, which that option
# leaves alone: only targets built here are stripped by it, and the compiler's and Qt's DLLs carry debug
# sections (libstdc++ alone over 20 MB).
# In: THORNMERE_RT_EXECUTABLES, THORNMERE_RT_MODULES, THORNMERE_RT_DIRS; THORNMERE_RT_INSTALLED_MODULES (the
# plugins' paths inside the install prefix) and THORNMERE_RT_STRIP (the strip program; empty: no stripping).

set(_by_name "")
foreach(_dir IN LISTS THORNMERE_RT_DIRS)
    file(GLOB _dlls "${_dir}/*.dll" "${_dir}/*.DLL")
    foreach(_dll IN LISTS _dlls)
        get_filename_component(_name "${_dll}" NAME)
        string(TOLOWER "${_name}" _name)
        if(NOT DEFINED _path_of_${_name})
            set(_path_of_${_name} "${_dll}")
        endif()
    endforeach()
endforeach()

set(_bundled "")
set(_libraries "")
# Each round adds the DLLs the previous round found; a chain of imports is never this long.
foreach(_round RANGE 16)
    file(GET_RUNTIME_DEPENDENCIES
        EXECUTABLES ${THORNMERE_RT_EXECUTABLES}
        MODULES ${THORNMERE_RT_MODULES}
        LIBRARIES ${_libraries}
        DIRECTORIES ${THORNMERE_RT_DIRS}
        RESOLVED_DEPENDENCIES_VAR _resolved
        UNRESOLVED_DEPENDENCIES_VAR _unresolved
        PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
        POST_EXCLUDE_REGEXES "[/\\\\][Ss]ystem32[/\\\\]" "[/\\\\][Ww]indows[/\\\\]")
    set(_more "")
    foreach(_name IN LISTS _unresolved)
        string(TOLOWER "${_name}" _name)
        if(DEFINED _path_of_${_name})
            list(APPEND _more "${_path_of_${_name}}")
        endif() # else one of Windows' own
    endforeach()
    list(APPEND _more ${_resolved})
    list(REMOVE_DUPLICATES _more)
    list(REMOVE_ITEM _more ${_bundled})
    if(NOT _more)
        break()
    endif()
    list(APPEND _bundled ${_more})
    set(_libraries ${_bundled})
endforeach()

list(SORT _bundled)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE SHARED_LIBRARY FILES ${_bundled})

if(CMAKE_INSTALL_DO_STRIP AND THORNMERE_RT_STRIP)
    set(_installed ${THORNMERE_RT_INSTALLED_MODULES})
    foreach(_dll IN LISTS _bundled)
        get_filename_component(_name "${_dll}" NAME)
        list(APPEND _installed "${_name}")
    endforeach()
    foreach(_file IN LISTS _installed)
        set(_path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_file}")
        message(STATUS "Stripping: ${_path}")
        execute_process(COMMAND "${THORNMERE_RT_STRIP}" --strip-unneeded "${_path}" RESULT_VARIABLE _failed)
        if(_failed)
            message(FATAL_ERROR "Cannot strip ${_path}")
        endif()
    endforeach()
endif()
