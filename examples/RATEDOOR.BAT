@ECHO OFF
REM RATEDOOR.BAT RATE FOLDER NAME [DOOR [ARGUMENT...]]
REM
REM A door's batch file for a BBS on DOS: puts the locked port rate RATE into
REM the drop file NAME (DORINFO1.DEF) that the board wrote in FOLDER, on the
REM current drive, with the program for that name's node digit (RATELOK1 for
REM DORINFO1.DEF), run in FOLDER; then starts the door, DOOR and up to six
REM ARGUMENTs, there. The door starts only once the drop file is rewritten:
REM otherwise the program's lines and one of this file's go to the screen,
REM and that one to RATELOK.LOG in FOLDER too.
REM
REM RATELOK1 to RATELOK9 come in the ZIP: put the ones the nodes need in
REM FOLDER or in a folder on the PATH. For a program built for another node
REM (RATELOKA), add its digit to the lists below.
IF "%3"=="" GOTO USAGE
SET RD_DIGIT=
FOR %%D IN (1 2 3 4 5 6 7 8 9) DO IF "%3"=="DORINFO%%D.DEF" SET RD_DIGIT=%%D
FOR %%D IN (1 2 3 4 5 6 7 8 9) DO IF "%3"=="dorinfo%%D.def" SET RD_DIGIT=%%D
IF "%RD_DIGIT%"=="" GOTO NOPROG
CD %2
REM A program that is not there leaves ERRORLEVEL as it was, often 0: the
REM door must not start on that, so the program is looked for first, where
REM COMMAND.COM looks (PATH entries may end in a backslash or not).
SET RD_FOUND=
IF EXIST RATELOK%RD_DIGIT%.COM SET RD_FOUND=Y
FOR %%P IN (%PATH%) DO IF EXIST %%P\RATELOK%RD_DIGIT%.COM SET RD_FOUND=Y
FOR %%P IN (%PATH%) DO IF EXIST %%PRATELOK%RD_DIGIT%.COM SET RD_FOUND=Y
IF "%RD_FOUND%"=="" GOTO MISSING
SET RD_FOUND=
RATELOK%RD_DIGIT% %1
IF ERRORLEVEL 1 GOTO FAILED
SET RD_DIGIT=
SHIFT
SHIFT
SHIFT
IF "%1"=="" GOTO END
%1 %2 %3 %4 %5 %6 %7
GOTO END
:FAILED
SET RD_DIGIT=
ECHO RATEDOOR: %2\%3 was not rewritten, and the door not started
ECHO RATEDOOR: %2\%3 was not rewritten, and the door not started>>RATELOK.LOG
GOTO END
:MISSING
SET RD_FOUND=
ECHO RATEDOOR: RATELOK%RD_DIGIT%.COM is not in %2 or on the PATH: copy it there from the ZIP
ECHO RATEDOOR: RATELOK%RD_DIGIT%.COM is not in %2 or on the PATH>>RATELOK.LOG
SET RD_DIGIT=
GOTO END
:NOPROG
ECHO RATEDOOR: no program serves %3: have the board write DORINFO1.DEF in each node's folder, for RATELOK1
ECHO RATEDOOR: no program serves %3>>%2\RATELOK.LOG
GOTO END
:USAGE
ECHO usage: RATEDOOR RATE FOLDER NAME [DOOR [ARGUMENT...]]
:END
