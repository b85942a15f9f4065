"""Small helpers shared by the vantor tools: logging, files, text, exit codes."""
