@echo off
rem RATEDOOR.CMD RATE DROP_FILE [DOOR [ARGUMENT...]]
rem
rem A door's command line for a BBS on Windows: puts the locked port rate
rem RATE into the drop file the board wrote, DROP_FILE, as the board names it
rem (its full path, or its folder and its name, as %P\DORINFO1.DEF), with the
rem program for that file's node digits (RATELOK1.exe for DORINFO1.DEF,
rem RATELOK1F.exe for DORINFO1F.DEF) run in that file's folder; then starts the door, DOOR and its ARGUMENTs, in the
rem folder the board started this file in.
rem
rem The door starts only once the drop file is rewritten. Where no program
rem serves the drop file's name, or the program stops with an error, its
rem lines go to standard error and to RATELOK.LOG beside the door, and
rem ERRORLEVEL is 1. The programs are looked for on the PATH, then beside
rem this file; where the node's is in neither, RATELOK1.exe serves as it.
setlocal EnableExtensions DisableDelayedExpansion
set "log=%CD%\RATELOK.LOG"
if "%~2"=="" (
    set "msg=usage: RATEDOOR RATE DROP_FILE [DOOR [ARGUMENT...]]"
    call :say
    exit /b 2
)

rem A door kit reads text after the number ("19200 fast") as a local session
rem at 0 baud: the rate is a number alone, and not 0.
set "rate=%~1"
if "%rate%"=="" goto not_a_rate
if "%rate:~0,1%"=="0" goto not_a_rate
for /f "delims=0123456789" %%x in ("%rate%") do goto not_a_rate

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

set "program="
for %%p in (RATELOK%digit%.exe) do set "program=%%~$PATH:p"
if not defined program if exist "%~dp0RATELOK%digit%.exe" set "program=%~dp0RATELOK%digit%.exe"
rem The programs are one program, which takes its node from its file's name:
rem where the node's is not there, a copy of RATELOK1.exe under that name
rem serves, made in this run's own folder below.
set "one="
if not defined program for %%p in (RATELOK1.exe) do set "one=%%~$PATH:p"
if not defined program if not defined one if exist "%~dp0RATELOK1.exe" set "one=%~dp0RATELOK1.exe"
if not defined program if not defined one goto no_program
if not exist "%folder%" (
    set "msg=RATEDOOR: cannot open %~2: there is no folder %folder%"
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
    set "msg=RATEDOOR: cannot make a folder in %TEMP% for the program's lines; %~2 was not rewritten, and the door not started"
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
    if "%status%"=="not run" (set "msg=RATEDOOR: cannot write %lines%" & call :say)
    set "msg=RATEDOOR: %~2 was not rewritten, and the door not started"
    call :say
    exit /b 1
)
rd /s /q "%work%"

rem The door: everything after the drop file, an empty "" as well.
set "door="
:collect
set arg=%3
if not defined arg goto start
set door=%door% %3
shift /3
goto collect
:start
if defined door %door%
exit /b %errorlevel%

:not_a_rate
set "msg=RATEDOOR: the rate is '%rate%'; give the locked port rate alone, as a number such as 38400"
call :say
exit /b 1
:not_a_drop_file
set "msg=RATEDOOR: %~2 is no DORINFOn.DEF drop file; give the path of the one the board writes"
call :say
exit /b 1
:more_digits
set "msg=RATEDOOR: no program serves %name%, which names no node a board numbers so; set the board to write DORINFO1.DEF in each node's own folder, for RATELOK1"
call :say
exit /b 1
:no_copy
rd /s /q "%work%"
set "msg=RATEDOOR: cannot copy %one% to %work%\RATELOK%digit%.exe; %~2 was not rewritten, and the door not started"
call :say
exit /b 1
:no_program
set "msg=RATEDOOR: no program RATELOK%digit% for %name%, nor RATELOK1.exe to serve as it: put RATELOK1.exe on the PATH or beside this file, or set the board to write DORINFO1.DEF in each node's own folder, for RATELOK1"
call :say
exit /b 1

:rewrite
"%program%" %rate%
set "status=%errorlevel%"
exit /b %status%

rem The line in msg, to standard error and the log: expanded late, so that
rem no & or ^ in a path or a rate is read as cmd.exe's own.
:say
setlocal EnableDelayedExpansion
>&2 echo.!msg!
>>"!log!" echo.!msg!
endlocal
exit /b 0
