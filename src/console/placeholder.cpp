// Placeholder so the target has a source until the module's own files land; delete it then.
