@echo off
rem Takes back what iis-register.cmd did, whichever way it registered the
rem program: the handler mappings, the default document, the CGI
rem restriction, the FastCGI application and the application /glyphor of
rem the site (SITE, by default "Default Web Site"). The files stay. Each step
rem is checked, and one with nothing to undo is skipped: the script can run
rem again. Run it from an administrator's command prompt.
setlocal
call "%~dp0iis-common.cmd" || exit /b 1
"%APPCMD%" list app "%APP%" >nul 2>&1 && (
  call :undo "%APP%" /section:handlers "name=\"Glyphor\"" /-"[name='Glyphor']" || exit /b 1
  call :undo "%APP%" /section:handlers "name=\"Glyphor-FastCGI\"" /-"[name='Glyphor-FastCGI']" || exit /b 1
  call :undo "%APP%" /section:defaultDocument "value=\"glyphor2.exe\"" /-"files.[value='glyphor2.exe']" || exit /b 1
)
call :undo "" /section:isapiCgiRestriction "path=\"%PROGRAM%\"" /-"[path='%PROGRAM%']" || exit /b 1
call :undo "" /section:system.webServer/fastCgi "fullPath=\"%PROGRAM%\"" /-"[fullPath='%PROGRAM%']" || exit /b 1
"%APPCMD%" list app "%APP%" >nul 2>&1 && (
  "%APPCMD%" delete app "%APP%" || (echo iis-unregister.cmd: failed: appcmd delete app "%APP%" 1>&2 & exit /b 1)
)
echo Glyphor is no longer registered with IIS at /glyphor/ of "%SITE%".
exit /b 0

rem :undo PATH SECTION TEXT CHANGE - when the section's configuration at PATH
rem (the server's when empty) holds TEXT, applies CHANGE to it.
:undo
if "%~1"=="" (
  "%APPCMD%" list config %2 | findstr /i /c:%3 >nul || exit /b 0
  "%APPCMD%" set config %2 %4 /commit:apphost
) else (
  "%APPCMD%" list config %1 %2 | findstr /i /c:%3 >nul || exit /b 0
  "%APPCMD%" set config %1 %2 %4 /commit:apphost
)
if errorlevel 1 (
  echo iis-unregister.cmd: failed: appcmd set config %1 %2 %4 1>&2
  exit /b 1
)
exit /b 0
