; The per-user setup of Thornmere Launcher, built by scripts/windows.sh with makensis:
;   makensis -DVERSION=0.1.0 -DFILE_VERSION=0.1.0.0 -DPACKAGE_DIR=<package folder> -DFILE_LIST=<list file>
;            -DOUTFILE=<setup.exe> -DICON=<.ico> -DNOTICE=<notice text with a BOM> -DSIZE_KB=<size of the package>
;            [-DSIGN_COMMAND=<program that signs the file it is given>] installer.nsi
; FILE_LIST names every file and folder of the package, relative to it, one a line, folders last (deepest first)
; with a trailing backslash. It is installed beside the program so that the uninstaller and the next setup
; remove exactly what this version put there and nothing else.
;
; Command line: /S installs silently; /relaunch starts the installed launcher when done (a self-update starts
; "setup.exe /S /relaunch" and quits). Either way the setup first waits for a running launcher to exit.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | FILE_VERSION | PACKAGE_DIR | FILE_LIST | OUTFILE | ICON | NOTICE | SIZE_KB
    !error "VERSION, FILE_VERSION, PACKAGE_DIR, FILE_LIST, OUTFILE, ICON, NOTICE and SIZE_KB must be defined"
!endif

; The uninstaller is written inside the setup at build time; only here can it be signed.
!ifdef SIGN_COMMAND
    !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

!define PRODUCT "Thornmere Launcher"
!define PUBLISHER "The Thornmere community"
!define EXE "ThornmereLauncher.exe"
!define LIST "installed-files.txt"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ThornmereLauncher"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; How long a running launcher may take to exit.
!define WAIT_SECONDS 60

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An earlier install elsewhere (a setup given /D=) is upgraded where it is, so there is only ever one.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "See the licenses folder"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

; The notices are not an agreement to accept: the page only shows them, and they are installed too.
!define MUI_PAGE_HEADER_TEXT "Notices"
!define MUI_PAGE_HEADER_SUBTEXT "The libraries ${PRODUCT} bundles, and their licences."
!define MUI_LICENSEPAGE_TEXT_TOP \
    "${PRODUCT} bundles these libraries; their notices are also installed in the licenses folder."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM " "
!insertmacro MUI_PAGE_LICENSE "${NOTICE}"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Waits until the launcher in $INSTDIR has exited: a running program's file cannot be opened for writing
; (it can be renamed, so renaming proves nothing). Asks to close it after the wait; a silent run gives up
; (exit code 2) and leaves everything as it was.
!macro WAIT_FOR_LAUNCHER prefix
Function ${prefix}WaitForLauncher
    Push $0
    Push $1
    retry:
    StrCpy $1 0
    ${Do}
        ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
            ${Break}
        ${EndIf}
        ClearErrors
        FileOpen $0 "$INSTDIR\${EXE}" a
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        ${If} $1 >= ${WAIT_SECONDS}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "${PRODUCT} is still running from $INSTDIR. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
            Abort "${PRODUCT} did not exit; nothing was changed."
        ${EndIf}
        Sleep 1000
        IntOp $1 $1 + 1
    ${Loop}
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro WAIT_FOR_LAUNCHER ""
!insertmacro WAIT_FOR_LAUNCHER "un."

; Removes what the list $INSTDIR\${LIST} names, inside $INSTDIR only. The list is a file on disk like any other:
; an absolute name, a drive, or a step up is skipped, never followed out of the folder. Files are deleted,
; folders removed only when empty, so whatever the player put there stays.
!macro REMOVE_LISTED prefix
Function ${prefix}RemoveListed
    Push $0
    Push $1
    Push $2
    Push $3
    ClearErrors
    FileOpen $0 "$INSTDIR\${LIST}" r
    ${IfNot} ${Errors}
        ${Do}
            ClearErrors
            FileRead $0 $1
            ${If} ${Errors}
                ${Break}
            ${EndIf}
            ; Line ends off.
            ${Do}
                StrCpy $2 $1 1 -1
                ${If} $2 == "$\r"
                ${OrIf} $2 == "$\n"
                    StrCpy $1 $1 -1
                ${Else}
                    ${Break}
                ${EndIf}
            ${Loop}
            StrCpy $2 $1 1
            ${If} $1 == ""
            ${OrIf} $2 == "\"
            ${OrIf} $2 == "/"
                ${Continue}
            ${EndIf}
            ; Any ":" or ".." in the name: scan it.
            StrCpy $3 0
            ${Do}
                StrCpy $2 $1 1 $3
                ${If} $2 == ""
                    ${Break}
                ${EndIf}
                ${If} $2 == ":"
                    ${Break}
                ${EndIf}
                StrCpy $2 $1 2 $3
                ${If} $2 == ".."
                    ${Break}
                ${EndIf}
                IntOp $3 $3 + 1
            ${Loop}
            StrCpy $2 $1 1 $3
            ${If} $2 != ""
                ${Continue}
            ${EndIf}
            StrCpy $2 $1 1 -1
            ${If} $2 == "\"
                RMDir "$INSTDIR\$1"
            ${Else}
                Delete "$INSTDIR\$1"
            ${EndIf}
        ${Loop}
        FileClose $0
    ${EndIf}
    Delete "$INSTDIR\${LIST}"
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

Function .onInit
    SetShellVarContext current
FunctionEnd

Section "Install"
    Call WaitForLauncher
    ; An upgrade: the files of the version installed go first, so none it had and this one lacks stays behind.
    Call RemoveListed

    SetOutPath "$INSTDIR"
    File /r "${PACKAGE_DIR}\*.*"
    File "/oname=${LIST}" "${FILE_LIST}"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/relaunch" $1
    ${IfNot} ${Errors}
        Exec '"$INSTDIR\${EXE}"'
    ${EndIf}
SectionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

; The program, its shortcut and its entry; the launcher's state, the games and the Mods folder live elsewhere
; and are never touched.
Section "Uninstall"
    Call un.WaitForLauncher
    Call un.RemoveListed
    Delete "${SHORTCUT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
SectionEnd
