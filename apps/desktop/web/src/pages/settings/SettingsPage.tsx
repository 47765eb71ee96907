export function SettingsPage() {
  return <h1>Quillory Settings</h1>;
}
