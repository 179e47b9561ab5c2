// The page script: filled in next.
