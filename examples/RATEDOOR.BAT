@ECHO OFF
REM RATEDOOR.BAT RATE FOLDER NAME [DOOR [ARGUMENT...]]
REM
REM A door's batch file for a BBS on DOS: puts the locked port rate RATE into
REM the drop file NAME (DORINFO1.DEF) that the board wrote in FOLDER, on the
REM current drive, with the program for that name's node digit (RATELOK1 for
REM DORINFO1.DEF, RATELOKA for DORINFOA.DEF or DORINFOa.DEF), run in FOLDER;
REM then starts the door, DOOR and up to eight ARGUMENTs, in the folder it was
REM called from. The door starts only once the drop file is rewritten:
REM otherwise the program's lines and one of this file's go to the screen, and
REM that one to RATELOK.LOG in FOLDER too (or, where FOLDER cannot be used, in
REM the current folder). RATECD.COM, from the ZIP, must be on the PATH.
REM
REM The program is looked for in FOLDER, then in the folder that the variable
REM RATELOK names (SET RATELOK=C:\BIN). Where it ran, ERRORLEVEL is its own:
REM 1 when the file was not rewritten. A batch file cannot set ERRORLEVEL
REM itself: where no program ran, the line says why.
REM
REM It runs in the shell of DOSBox as in COMMAND.COM and FreeCOM: it needs
REM no FOR, and its lines hold no apostrophe, which FreeCOM takes for a quote.
IF "%3"=="" GOTO USAGE
SET RD_DIGIT=
IF "%3"=="DORINFO1.DEF" SET RD_DIGIT=1
IF "%3"=="dorinfo1.def" SET RD_DIGIT=1
IF "%3"=="DORINFO2.DEF" SET RD_DIGIT=2
IF "%3"=="dorinfo2.def" SET RD_DIGIT=2
IF "%3"=="DORINFO3.DEF" SET RD_DIGIT=3
IF "%3"=="dorinfo3.def" SET RD_DIGIT=3
IF "%3"=="DORINFO4.DEF" SET RD_DIGIT=4
IF "%3"=="dorinfo4.def" SET RD_DIGIT=4
IF "%3"=="DORINFO5.DEF" SET RD_DIGIT=5
IF "%3"=="dorinfo5.def" SET RD_DIGIT=5
IF "%3"=="DORINFO6.DEF" SET RD_DIGIT=6
IF "%3"=="dorinfo6.def" SET RD_DIGIT=6
IF "%3"=="DORINFO7.DEF" SET RD_DIGIT=7
IF "%3"=="dorinfo7.def" SET RD_DIGIT=7
IF "%3"=="DORINFO8.DEF" SET RD_DIGIT=8
IF "%3"=="dorinfo8.def" SET RD_DIGIT=8
IF "%3"=="DORINFO9.DEF" SET RD_DIGIT=9
IF "%3"=="dorinfo9.def" SET RD_DIGIT=9
IF "%3"=="DORINFO0.DEF" SET RD_DIGIT=0
IF "%3"=="dorinfo0.def" SET RD_DIGIT=0
IF "%3"=="DORINFOA.DEF" SET RD_DIGIT=A
IF "%3"=="dorinfoa.def" SET RD_DIGIT=A
IF "%3"=="DORINFOa.DEF" SET RD_DIGIT=A
IF "%3"=="DORINFOB.DEF" SET RD_DIGIT=B
IF "%3"=="dorinfob.def" SET RD_DIGIT=B
IF "%3"=="DORINFOb.DEF" SET RD_DIGIT=B
IF "%3"=="DORINFOC.DEF" SET RD_DIGIT=C
IF "%3"=="dorinfoc.def" SET RD_DIGIT=C
IF "%3"=="DORINFOc.DEF" SET RD_DIGIT=C
IF "%3"=="DORINFOD.DEF" SET RD_DIGIT=D
IF "%3"=="dorinfod.def" SET RD_DIGIT=D
IF "%3"=="DORINFOd.DEF" SET RD_DIGIT=D
IF "%3"=="DORINFOE.DEF" SET RD_DIGIT=E
IF "%3"=="dorinfoe.def" SET RD_DIGIT=E
IF "%3"=="DORINFOe.DEF" SET RD_DIGIT=E
IF "%3"=="DORINFOF.DEF" SET RD_DIGIT=F
IF "%3"=="dorinfof.def" SET RD_DIGIT=F
IF "%3"=="DORINFOf.DEF" SET RD_DIGIT=F
IF "%3"=="DORINFOG.DEF" SET RD_DIGIT=G
IF "%3"=="dorinfog.def" SET RD_DIGIT=G
IF "%3"=="DORINFOg.DEF" SET RD_DIGIT=G
IF "%3"=="DORINFOH.DEF" SET RD_DIGIT=H
IF "%3"=="dorinfoh.def" SET RD_DIGIT=H
IF "%3"=="DORINFOh.DEF" SET RD_DIGIT=H
IF "%3"=="DORINFOI.DEF" SET RD_DIGIT=I
IF "%3"=="dorinfoi.def" SET RD_DIGIT=I
IF "%3"=="DORINFOi.DEF" SET RD_DIGIT=I
IF "%3"=="DORINFOJ.DEF" SET RD_DIGIT=J
IF "%3"=="dorinfoj.def" SET RD_DIGIT=J
IF "%3"=="DORINFOj.DEF" SET RD_DIGIT=J
IF "%3"=="DORINFOK.DEF" SET RD_DIGIT=K
IF "%3"=="dorinfok.def" SET RD_DIGIT=K
IF "%3"=="DORINFOk.DEF" SET RD_DIGIT=K
IF "%3"=="DORINFOL.DEF" SET RD_DIGIT=L
IF "%3"=="dorinfol.def" SET RD_DIGIT=L
IF "%3"=="DORINFOl.DEF" SET RD_DIGIT=L
IF "%3"=="DORINFOM.DEF" SET RD_DIGIT=M
IF "%3"=="dorinfom.def" SET RD_DIGIT=M
IF "%3"=="DORINFOm.DEF" SET RD_DIGIT=M
IF "%3"=="DORINFON.DEF" SET RD_DIGIT=N
IF "%3"=="dorinfon.def" SET RD_DIGIT=N
IF "%3"=="DORINFOn.DEF" SET RD_DIGIT=N
IF "%3"=="DORINFOO.DEF" SET RD_DIGIT=O
IF "%3"=="dorinfoo.def" SET RD_DIGIT=O
IF "%3"=="DORINFOo.DEF" SET RD_DIGIT=O
IF "%3"=="DORINFOP.DEF" SET RD_DIGIT=P
IF "%3"=="dorinfop.def" SET RD_DIGIT=P
IF "%3"=="DORINFOp.DEF" SET RD_DIGIT=P
IF "%3"=="DORINFOQ.DEF" SET RD_DIGIT=Q
IF "%3"=="dorinfoq.def" SET RD_DIGIT=Q
IF "%3"=="DORINFOq.DEF" SET RD_DIGIT=Q
IF "%3"=="DORINFOR.DEF" SET RD_DIGIT=R
IF "%3"=="dorinfor.def" SET RD_DIGIT=R
IF "%3"=="DORINFOr.DEF" SET RD_DIGIT=R
IF "%3"=="DORINFOS.DEF" SET RD_DIGIT=S
IF "%3"=="dorinfos.def" SET RD_DIGIT=S
IF "%3"=="DORINFOs.DEF" SET RD_DIGIT=S
IF "%3"=="DORINFOT.DEF" SET RD_DIGIT=T
IF "%3"=="dorinfot.def" SET RD_DIGIT=T
IF "%3"=="DORINFOt.DEF" SET RD_DIGIT=T
IF "%3"=="DORINFOU.DEF" SET RD_DIGIT=U
IF "%3"=="dorinfou.def" SET RD_DIGIT=U
IF "%3"=="DORINFOu.DEF" SET RD_DIGIT=U
IF "%3"=="DORINFOV.DEF" SET RD_DIGIT=V
IF "%3"=="dorinfov.def" SET RD_DIGIT=V
IF "%3"=="DORINFOv.DEF" SET RD_DIGIT=V
IF "%3"=="DORINFOW.DEF" SET RD_DIGIT=W
IF "%3"=="dorinfow.def" SET RD_DIGIT=W
IF "%3"=="DORINFOw.DEF" SET RD_DIGIT=W
IF "%3"=="DORINFOX.DEF" SET RD_DIGIT=X
IF "%3"=="dorinfox.def" SET RD_DIGIT=X
IF "%3"=="DORINFOx.DEF" SET RD_DIGIT=X
IF "%3"=="DORINFOY.DEF" SET RD_DIGIT=Y
IF "%3"=="dorinfoy.def" SET RD_DIGIT=Y
IF "%3"=="DORINFOy.DEF" SET RD_DIGIT=Y
IF "%3"=="DORINFOZ.DEF" SET RD_DIGIT=Z
IF "%3"=="dorinfoz.def" SET RD_DIGIT=Z
IF "%3"=="DORINFOz.DEF" SET RD_DIGIT=Z
IF "%RD_DIGIT%"=="" GOTO NOPROG
SET RD_FOLDER=%2

REM The door starts in the folder this was called from, where the board's own
REM batch file put it (CD \DOORS\GAME). COMMAND.COM keeps no folder in a
REM variable without FOR: a batch file of one line that comes back here is
REM made in FOLDER, RATEBACK.BAT, from RATECD.COM (beside this file, on the
REM PATH), which writes CD and a blank, and CD, which writes this folder. A
REM mark left here tells that the way back leads here.
ECHO RATEDOOR>RATEHOME.$$$
RATECD>%2\RATEBACK.BAT
CD>>%2\RATEBACK.BAT

REM The program must run in FOLDER, and nowhere else: CD to a folder that is
REM not there stays where it was, and to one on another drive moves that
REM drive's folder alone, where the current folder may hold a stale drop file.
REM A mark made here after CD must be seen in FOLDER.
IF EXIST %2\RATEDOOR.$$$ DEL %2\RATEDOOR.$$$
CD %2
ECHO RATEDOOR>RATEDOOR.$$$
IF NOT EXIST %2\RATEDOOR.$$$ GOTO NOFOLDER
DEL RATEDOOR.$$$
CALL RATEBACK
IF NOT EXIST RATEHOME.$$$ GOTO NOBACK
CD %RD_FOLDER%

SET RD_PROGRAM=
IF EXIST RATELOK%RD_DIGIT%.COM SET RD_PROGRAM=RATELOK%RD_DIGIT%
IF NOT "%RD_PROGRAM%"=="" GOTO RUN
IF "%RATELOK%"=="" GOTO MISSING
IF EXIST %RATELOK%\RATELOK%RD_DIGIT%.COM SET RD_PROGRAM=%RATELOK%\RATELOK%RD_DIGIT%
IF "%RD_PROGRAM%"=="" GOTO MISSING
:RUN
%RD_PROGRAM% %1
IF ERRORLEVEL 1 GOTO FAILED
CALL RATEBACK
DEL %RD_FOLDER%\RATEBACK.BAT
DEL RATEHOME.$$$
SET RD_DIGIT=
SET RD_PROGRAM=
SET RD_FOLDER=
SHIFT
SHIFT
SHIFT
IF "%1"=="" GOTO END
%1 %2 %3 %4 %5 %6 %7 %8 %9
GOTO END
:FAILED
ECHO RATEDOOR: %2\%3 was not rewritten, and the door not started
ECHO RATEDOOR: %2\%3 was not rewritten, and the door not started>>RATELOK.LOG
GOTO BACK
:MISSING
ECHO RATEDOOR: RATELOK%RD_DIGIT%.COM is not in %2 or in the folder RATELOK names
ECHO RATEDOOR: copy it there from the ZIP, or SET RATELOK=C:\BIN to the folder that holds it
ECHO RATEDOOR: RATELOK%RD_DIGIT%.COM is not in %2 or in the folder RATELOK names>>RATELOK.LOG
GOTO BACK
:NOBACK
DEL RATEBACK.BAT
ECHO RATEDOOR: RATECD.COM is not on the PATH: copy it from the ZIP beside RATEDOOR.BAT
ECHO RATEDOOR: without it the door cannot start in the folder it was called from
ECHO RATEDOOR: RATECD.COM is not on the PATH, and %2\%3 was not rewritten>>RATELOK.LOG
GOTO CLEAR
:NOFOLDER
IF EXIST RATEDOOR.$$$ DEL RATEDOOR.$$$
IF EXIST %2\RATEBACK.BAT DEL %2\RATEBACK.BAT
DEL RATEHOME.$$$
ECHO RATEDOOR: cannot work in %2: give a folder that is there, on the current drive
ECHO RATEDOOR: cannot work in %2: give a folder that is there, on the current drive>>RATELOK.LOG
GOTO CLEAR
:NOPROG
ECHO RATEDOOR: no program serves %3: have the board write DORINFO1.DEF in the folder of each node, for RATELOK1
ECHO RATEDOOR: no program serves %3>>%2\RATELOK.LOG
GOTO CLEAR
:USAGE
ECHO usage: RATEDOOR RATE FOLDER NAME [DOOR [ARGUMENT...]]
GOTO CLEAR
:BACK
CALL RATEBACK
DEL %RD_FOLDER%\RATEBACK.BAT
DEL RATEHOME.$$$
:CLEAR
SET RD_DIGIT=
SET RD_PROGRAM=
SET RD_FOLDER=
:END
