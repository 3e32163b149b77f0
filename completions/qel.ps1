# PowerShell completion for qel.  Load it from your profile:
#   . <prefix>/share/qel/completions/qel.ps1
Register-ArgumentCompleter -Native -CommandName qel, qel.exe -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)
  $commands = @('status', 'sync', 'commit', 'worktree', 'stash', 'migrate', 'log', 'show', 'diff', 'remove', 'help')
  $sub = @{ 'sync' = @('enable', 'disable', 'retry', 'now', 'log', 'set-url'); 'stash' = @('list', 'restore', 'drop') }
  $options = @{
    ''       = @('--home', '-q', '--quiet', '--help', '--version')
    'status' = @('--json', '--remote')
    'sync'   = @('--all', '--force', '--json')
    'commit' = @('-m', '--message', '--files-from', '--null')
    'stash'  = @('--json')
    'log'    = @('-n', '--max-count', '--json')
    'remove' = @('--force', '--remote')
  }
  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() } |
    Where-Object { $_ -ne $wordToComplete -and -not $_.StartsWith('-') })
  $agents = @()
  if ($env:QEL_HOME -and (Test-Path (Join-Path $env:QEL_HOME 'psyches/tracked/agents'))) {
    $agents = @(Get-ChildItem -Directory (Join-Path $env:QEL_HOME 'psyches/tracked/agents') | ForEach-Object Name)
  }
  $first = if ($words.Count -gt 0) { $words[0] } else { '' }
  if ($wordToComplete.StartsWith('-')) {
    $candidates = $options[$first] + @('-h', '--help')
  } elseif ($words.Count -eq 0 -or $first -eq 'help') {
    $candidates = $commands
  } elseif ($sub.ContainsKey($first) -and $words.Count -eq 1) {
    $candidates = $sub[$first]
  } else {
    $candidates = $agents
  }
  $candidates | Where-Object { $_ -like "$wordToComplete*" } |
    ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }
}
