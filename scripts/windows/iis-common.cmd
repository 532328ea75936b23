@echo off
rem What iis-register.cmd and iis-unregister.cmd share: the folder, the
rem program, the site and appcmd, which must be there.
set "DIR=%~dp0"
set "DIR=%DIR:~0,-1%"
set "PROGRAM=%DIR%\glyphor2.exe"
if not defined SITE set "SITE=Default Web Site"
set "APP=%SITE%/glyphor"
set "APPCMD=%windir%\system32\inetsrv\appcmd.exe"
if not exist "%APPCMD%" (
  echo IIS is not installed here: %APPCMD% is missing. Install IIS with its CGI feature first. 1>&2
  exit /b 1
)
exit /b 0
