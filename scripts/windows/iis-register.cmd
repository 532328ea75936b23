@echo off
rem Registers glyphor2.exe, in this script's folder, with IIS as the
rem application /glyphor of a site (SITE, by default "Default Web Site"):
rem   iis-register.cmd cgi        through IIS's CGI module
rem   iis-register.cmd fastcgi    as a FastCGI application
rem Run it from an administrator's command prompt, after installing IIS with
rem its CGI feature. Each step is checked; one done already is left as it is,
rem so the script can run again (also to switch between cgi and fastcgi).
rem iis-unregister.cmd takes it all back.
setlocal
set "MODE=%~1"
if /i not "%MODE%"=="cgi" if /i not "%MODE%"=="fastcgi" (
  echo usage: iis-register.cmd cgi ^| fastcgi 1>&2
  exit /b 2
)
call "%~dp0iis-common.cmd" || exit /b 1

rem The application /glyphor, on the program's folder.
"%APPCMD%" list app "%APP%" >nul 2>&1 || call :step add app /site.name:"%SITE%" /path:/glyphor /physicalPath:"%DIR%" || exit /b 1

if /i "%MODE%"=="cgi" (
  call :cgi || exit /b 1
) else (
  call :fastcgi || exit /b 1
)

rem The program is the application's default document.
call :has "%APP%" /section:defaultDocument "value=\"glyphor2.exe\"" || call :step set config "%APP%" /section:defaultDocument /+"files.[value='glyphor2.exe']" /commit:apphost || exit /b 1

rem The exports write beside the program: the accounts that run it may
rem modify the folder (CGI: the request's user, IUSR; FastCGI: the pool's).
icacls "%DIR%" /grant "IIS AppPool\DefaultAppPool:(OI)(CI)M" >nul || (echo icacls failed for the application pool 1>&2 & exit /b 1)
if /i "%MODE%"=="cgi" icacls "%DIR%" /grant "IUSR:(OI)(CI)M" >nul || (echo icacls failed for IUSR 1>&2 & exit /b 1)
echo Glyphor is registered with IIS (%MODE%) at /glyphor/ of "%SITE%".
exit /b 0

:cgi
call :has "" /section:isapiCgiRestriction "path=\"%PROGRAM%\"" || call :step set config /section:isapiCgiRestriction /+"[path='%PROGRAM%',allowed='True',description='Glyphor']" /commit:apphost || exit /b 1
call :has "%APP%" /section:handlers "name=\"Glyphor-FastCGI\"" && (call :step set config "%APP%" /section:handlers /-"[name='Glyphor-FastCGI']" /commit:apphost || exit /b 1)
call :step set config "%APP%" /section:handlers /accessPolicy:Read,Script,Execute /commit:apphost || exit /b 1
call :has "%APP%" /section:handlers "name=\"Glyphor\"" || call :step set config "%APP%" /section:handlers /+"[name='Glyphor',path='glyphor2.exe',verb='GET,POST',modules='CgiModule',resourceType='File']" /commit:apphost || exit /b 1
exit /b 0

:fastcgi
call :has "" /section:system.webServer/fastCgi "fullPath=\"%PROGRAM%\"" || call :step set config /section:system.webServer/fastCgi /+"[fullPath='%PROGRAM%',maxInstances='4',instanceMaxRequests='100000',activityTimeout='30',idleTimeout='300',signalBeforeTerminateSeconds='5']" /commit:apphost || exit /b 1
call :has "%APP%" /section:handlers "name=\"Glyphor\"" && (call :step set config "%APP%" /section:handlers /-"[name='Glyphor']" /commit:apphost || exit /b 1)
call :step set config "%APP%" /section:handlers /accessPolicy:Read,Script /commit:apphost || exit /b 1
call :has "%APP%" /section:handlers "name=\"Glyphor-FastCGI\"" || call :step set config "%APP%" /section:handlers /+"[name='Glyphor-FastCGI',path='glyphor2.exe',verb='GET,POST',modules='FastCgiModule',scriptProcessor='%PROGRAM%',resourceType='File',requireAccess='Script']" /commit:apphost || exit /b 1
exit /b 0

rem :has PATH SECTION TEXT - whether the section's configuration at PATH
rem (the server's when empty) holds TEXT.
:has
if "%~1"=="" (
  "%APPCMD%" list config %2 | findstr /i /c:%3 >nul
) else (
  "%APPCMD%" list config %1 %2 | findstr /i /c:%3 >nul
)
exit /b %errorlevel%

rem :step ARGUMENTS - runs appcmd with them, and says which step failed.
:step
"%APPCMD%" %*
if errorlevel 1 (
  echo iis-register.cmd: failed: appcmd %* 1>&2
  exit /b 1
)
exit /b 0
