@echo off
rem RATEDOOR.CMD RATE DROP_FILE [DOOR [ARGUMENT...]]
rem
rem A door's command line for a BBS on Windows: puts the locked port rate
rem RATE into the drop file the board wrote, DROP_FILE, as the board names it
rem (its full path, or its folder and its name, as %P\DORINFO1.DEF), with the
rem program for that file's node digits (RATELOK1.exe for DORINFO1.DEF,
rem RATELOK1F.exe for DORINFO1F.DEF) run in that file's folder; then starts
rem the door, DOOR and its ARGUMENTs as the board gave them, in the folder
rem the board started this file in.
rem
rem The door is looked for first, and starts only once the drop file is
rem rewritten. Where no program serves the drop file's name, the door is not
rem there, or the program stops with an error, the lines go to standard
rem error and to RATELOK.LOG beside the door, and ERRORLEVEL is 1 (2 for a
rem command line without a drop file). The programs are looked for beside
rem this file, then in the absolute folders of the PATH (an empty or relative
rem entry names the current folder, the door's); where the node's is in
rem neither, RATELOK1.exe serves as it.
rem
rem cmd.exe reads a door's argument as the board quoted it: one that holds
rem a blank, & ^ | or ! needs its quotes, and reaches the door with them.
rem Wine's cmd.exe expands a %% in a batch file's arguments once more, which
rem Windows' own does not: there give the door no %% in its arguments.
setlocal EnableExtensions DisableDelayedExpansion
set "log=%CD%\RATELOK.LOG"
if "%~1"=="/?" goto help
if /i "%~1"=="--help" goto help
if "%~2"=="" (
    set "ratedoor_line=usage: RATEDOOR RATE DROP_FILE [DOOR [ARGUMENT...]]"
    call :say
    exit /b 2
)

rem A door kit reads text after the number ("19200 fast") as a local session
rem at 0 baud: the rate is a number alone, and not 0.
set "rate=%~1"
if "%rate%"=="" goto not_a_rate
if "%rate:~0,1%"=="0" goto not_a_rate
for /f "delims=0123456789" %%x in ("%rate%") do goto not_a_rate

set "drop=%~2"
set "folder=%~dp2"
set "name=%~nx2"
set "stem=%~n2"
if /i not "%~x2"==".DEF" goto not_a_drop_file
if /i not "%stem:~0,7%"=="DORINFO" goto not_a_drop_file
set "digit=%stem:~7%"
if "%digit%"=="" goto not_a_drop_file
rem One digit or letter, or Synchronet's two hexadecimal digits for nodes
rem 16 to 255 (DORINFO10.DEF to DORINFOFF.DEF).
rem (A substring from past the end is not always empty: Wine's cmd.exe
rem reads on.)
if not "%digit:~1%"=="" (
    if not "%digit:~2%"=="" goto more_digits
    if "%digit:~0,1%"=="0" goto more_digits
    for /f "delims=0123456789ABCDEFabcdef" %%x in ("%digit%") do goto more_digits
)
rem A letter names the same program in either case: RATELOKA for DORINFOa.DEF.
for %%u in (A B C D E F G H I J K L M N O P Q R S T U V W X Y Z) do if /i "%digit%"=="%%u" set "digit=%%u"
set "digit=%digit:a=A%"
set "digit=%digit:b=B%"
set "digit=%digit:c=C%"
set "digit=%digit:d=D%"
set "digit=%digit:e=E%"
set "digit=%digit:f=F%"

rem The door: everything after the drop file, an empty "" as well, each
rem word as the board gave it. It is looked for before the drop file is
rem touched, as cmd.exe looks for it: in the current folder, then on the
rem PATH, with each of PATHEXT's extensions where it has none.
set "door_name=%~3"
set "door="
:collect
set arg=%3
if not defined arg goto door_collected
set door=%door% %3
shift /3
goto collect
:door_collected
if defined door_name (
    call :find_door
    if not defined door_found goto no_door
)

rem The programs are one program, which takes its node from its file's name:
rem where the node's is not there, a copy of RATELOK1.exe under that name
rem serves, made in this run's own folder below.
set "program="
if exist "%~dp0RATELOK%digit%.exe" set "program=%~dp0RATELOK%digit%.exe"
if not defined program call :on_path RATELOK%digit%.exe program
set "one="
if not defined program if exist "%~dp0RATELOK1.exe" set "one=%~dp0RATELOK1.exe"
if not defined program if not defined one call :on_path RATELOK1.exe one
if not defined program if not defined one goto no_program
if not exist "%folder%" (
    set "ratedoor_line=RATEDOOR: cannot open %drop%: there is no folder %folder%"
    call :say
    exit /b 1
)

rem The program's lines, which only an error gives, go to a folder of this
rem run's own. Boards start nodes in the same second, where every cmd.exe
rem draws the same %RANDOM%: MKDIR is what only one of them wins, and the
rem others try the next name.
set "try=0"
:make_work
set /a try+=1
if %try% gtr 50 (
    set "ratedoor_line=RATEDOOR: cannot make a folder in %TEMP% for the program's lines; %drop% was not rewritten, and the door not started"
    call :say
    exit /b 1
)
set "work=%TEMP%\RATEDOOR.%try%.%RANDOM%"
rem MKDIR sets ERRORLEVEL only when it fails.
cd .
mkdir "%work%" 2>nul
if errorlevel 1 goto make_work
set "lines=%work%\LINES.TXT"
if defined one (
    copy /b "%one%" "%work%\RATELOK%digit%.exe" >nul
    if not exist "%work%\RATELOK%digit%.exe" goto no_copy
    set "program=%work%\RATELOK%digit%.exe"
)

rem A redirection that fails skips the program and leaves ERRORLEVEL as it
rem was: the status counts only once :rewrite has set it. The program reads
rem its command line whole, and the blank before a redirection would be part
rem of the rate: its line holds no redirection.
set "status=not run"
pushd "%folder%"
call :rewrite 2>"%lines%"
popd
if not "%status%"=="0" (
    if exist "%lines%" type "%lines%" 1>&2
    if exist "%lines%" type "%lines%" >>"%log%"
    rd /s /q "%work%"
    if "%status%"=="not run" (set "ratedoor_line=RATEDOOR: cannot write %lines%" & call :say)
    set "ratedoor_line=RATEDOOR: %drop% was not rewritten, and the door not started"
    call :say
    exit /b 1
)
rd /s /q "%work%"

if defined door %door%
exit /b %errorlevel%

:help
echo usage: RATEDOOR RATE DROP_FILE [DOOR [ARGUMENT...]]
echo Puts the locked port rate RATE into the speed line of DROP_FILE, the drop
echo file the board wrote (DORINFO1.DEF, DORINFOA.DEF, DORINFO1F.DEF...), with
echo the program of its node, then starts the door DOOR and its ARGUMENTs in the
echo current folder. ERRORLEVEL 1 and a line in RATELOK.LOG when the drop file
echo is not rewritten. README.TXT, beside the programs, says more.
exit /b 0
:not_a_rate
set "ratedoor_line=RATEDOOR: the rate is '%rate%'; give the locked port rate alone, as a number such as 38400"
call :say
exit /b 1
:not_a_drop_file
set "ratedoor_line=RATEDOOR: %drop% is no DORINFOn.DEF drop file; give the path of the one the board writes"
call :say
exit /b 1
:more_digits
set "ratedoor_line=RATEDOOR: no program serves %name%, which names no node a board numbers so; set the board to write DORINFO1.DEF in each node's own folder, for RATELOK1"
call :say
exit /b 1
:no_door
set "ratedoor_line=RATEDOOR: there is no door %door_name% to start; %drop% was not rewritten"
call :say
exit /b 1
:no_copy
rd /s /q "%work%"
set "ratedoor_line=RATEDOOR: cannot copy %one% to %work%\RATELOK%digit%.exe; %drop% was not rewritten, and the door not started"
call :say
exit /b 1
:no_program
set "ratedoor_line=RATEDOOR: no program RATELOK%digit% for %name%, nor RATELOK1.exe to serve as it: put RATELOK1.exe beside this file or in a folder on the PATH, or set the board to write DORINFO1.DEF in each node's own folder, for RATELOK1"
call :say
exit /b 1

:rewrite
"%program%" %rate%
set "status=%errorlevel%"
exit /b %status%

rem Into the variable named %2, the first of the PATH's absolute folders
rem that holds %1, or nothing.
:on_path
set "%2="
set "entries=%PATH%"
:next_entry
set "entry="
if defined entries for /f "tokens=1* delims=;" %%a in ("%entries%") do (
    set "entry=%%~a"
    set "entries=%%b"
)
if not defined entry exit /b 0
rem An absolute folder begins with a drive and a backslash, or with two
rem backslashes; the marks after it keep a short entry's substring inside it.
set "head=%entry%##"
set "absolute="
if "%head:~1,2%"==":\" set "absolute=1"
if "%head:~0,2%"=="\\" set "absolute=1"
if defined absolute if exist "%entry%\%1" (
    set "%2=%entry%\%1"
    exit /b 0
)
goto next_entry

rem Sets door_found where the door that door_name names is there, as the
rem name stands and then with each of PATHEXT's extensions where it has none.
rem A name with a folder in it names that file alone.
:find_door
set "door_found="
set "door_extension="
for %%n in ("%door_name%") do set "door_extension=%%~xn"
set "extensions=%PATHEXT%"
if defined door_extension set "extensions="
set "bare=%door_name:\=%"
set "bare=%bare:/=%"
set "bare=%bare::=%"
set "try=%door_name%"
:try_door
if not "%bare%"=="%door_name%" (
    if exist "%try%" set "door_found=1"
) else (
    if exist "%CD%\%try%" set "door_found=1"
    for %%p in ("%try%") do if not "%%~$PATH:p"=="" set "door_found=1"
)
if defined door_found exit /b 0
set "next="
if defined extensions for /f "tokens=1* delims=;" %%a in ("%extensions%") do (
    set "next=%%a"
    set "extensions=%%b"
)
if not defined next exit /b 0
set "try=%door_name%%next%"
goto try_door

rem The line in ratedoor_line, to standard error and the log, as set shows
rem it: no &, ^, ! or %% in a path or a rate is read as cmd.exe's own
rem (Wine's cmd.exe expands a delayed variable's value again).
:say
for /f "tokens=1* delims==" %%a in ('set ratedoor_line') do (
    >&2 echo.%%b
    >>"%log%" echo.%%b
)
exit /b 0
