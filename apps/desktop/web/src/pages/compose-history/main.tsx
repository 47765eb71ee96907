import "@/styles/app.css";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mountPage } from "@/lib/mount-page";
import { ComposeHistoryPage } from "./ComposeHistoryPage";

mountPage(
  <TooltipProvider>
    <ComposeHistoryPage />
  </TooltipProvider>,
);
